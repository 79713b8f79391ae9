#pragma once
// A seed or node JSON-RPC server of the local overlay stand-in: HTTP POST on loopback, answering
// the chain queries and "getwsaddr" from a shared Ledger, with fault knobs (error answers, delay,
// dropped connections, undecodable bodies). It runs on its own I/O threads, so tests may block on
// it from anywhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/localnet/ledger.h"

namespace karvel::localnet {

// What one server does to the requests a fault applies to.
struct Fault {
  // Answer this error object instead of the result (when code, message or data is set).
  int32_t errorCode = 0;
  std::string errorMessage{};
  std::string errorData{};
  // Wait this long before answering (or dropping).
  std::chrono::milliseconds delay{0};
  // Close the connection without an answer.
  bool drop = false;
  // Answer an HTML error page (status 502) instead of JSON.
  bool garbage = false;
  // Replace the whole answer body by this text (when not empty).
  std::string rawBody{};
  // How many requests the fault hits; negative: every request.
  int times = -1;
  // Called on the server's own thread before the fault acts; may block (to hold an answer back
  // until something else happened).
  std::function<void()> before{};
};

struct RpcServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  int threads = 2;
};

// One request as the server saw it.
struct RpcRequest {
  std::string method;
  nlohmann::json params;
  nlohmann::json body;  // the whole request object (null when it did not parse)
  std::string raw;      // the request body as received
};

class RpcServer {
 public:
  static Result<std::unique_ptr<RpcServer>> Start(std::shared_ptr<Ledger> ledger, RpcServerOptions opts = {});
  ~RpcServer();  // Close
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  uint16_t Port() const;
  // "127.0.0.1:port"
  std::string Addr() const;
  // "http://127.0.0.1:port"
  std::string URL() const;
  Ledger& ledger();

  // The answer of "getnodestate"; by default syncState "PERSIST_FINISHED" with the ledger's height.
  void SetNodeState(nlohmann::json state);
  void SetSyncState(const std::string& syncState);

  // A fault for one method, or for every method without its own when method is empty.
  void SetFault(const std::string& method, Fault fault);
  void ClearFaults();

  // Requests received so far (whatever became of them), of one method or of all when empty.
  int Requests(const std::string& method = "") const;
  std::vector<RpcRequest> RequestLog() const;
  // Waits until at least n requests (of method, or all) arrived; false after timeout.
  bool WaitForRequests(int n, const std::string& method = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops listening and drops every connection; idempotent.
  void Close();

  struct Impl;

 private:
  explicit RpcServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Answers one decoded request from the ledger (no faults): the "result" or an "error" object,
// as the member to put into the answer. Exposed for other doubles that speak the same methods.
nlohmann::json AnswerRequest(Ledger& ledger, const nlohmann::json& nodeState, const std::string& method,
                             const nlohmann::json& params);

// A ledger with a few seed servers, for tests and for the local network program.
class LocalNet {
 public:
  static Result<std::unique_ptr<LocalNet>> Start(int seeds = 1, RpcServerOptions opts = {});
  ~LocalNet();

  std::shared_ptr<Ledger> ledger() { return ledger_; }
  RpcServer& seed(size_t i) { return *seeds_.at(i); }
  size_t SeedCount() const { return seeds_.size(); }
  // The seed URLs, in order.
  std::vector<std::string> SeedURLs() const;

  // Registers a node (its WebSocket address and, optionally, RPC address) for "getwsaddr".
  void AddNode(NodeAddr node) { ledger_->AddNode(std::move(node)); }
  // The node a given client address is sent to, overriding the default choice.
  void SetWsAddr(const std::string& clientAddr, NodeAddr node) { ledger_->SetWsAddr(clientAddr, std::move(node)); }
  // Starts an RPC server for a node over the same ledger (its Addr is the node's rpcAddr).
  Result<RpcServer*> StartNodeRpc(RpcServerOptions opts = {});

  void Close();

 private:
  std::shared_ptr<Ledger> ledger_;
  std::vector<std::unique_ptr<RpcServer>> seeds_;
  std::vector<std::unique_ptr<RpcServer>> nodeRpcs_;
};

}  // namespace karvel::localnet
