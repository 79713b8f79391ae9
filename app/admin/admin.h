#pragma once
// Remote administration: JSON-RPC requests over overlay messages and HTTP, permission bits per
// channel and sender, the method table, and the administration client of client mode.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/admin/token.h"
#include "app/admin/web_limits.h"
#include "app/config/config.h"
#include "app/tunnel/tunnel.h"
#include "base/asio.h"
#include "base/error.h"
#include "client/multiclient.h"

namespace karvel::admin {

struct rpcReq {
  std::string id;
  std::string jsonrpc;
  std::string method;
  nlohmann::json params = nlohmann::json::object();
  std::string token;
};
// Reads "method", "params" and "token"; fails with the decoder's text.
Result<rpcReq> ParseRequest(const std::string& text);

struct rpcResp {
  nlohmann::json result;  // null: left out
  std::string error;      // empty: left out
};
std::string EncodeResponse(const rpcResp& r);

// Permission bits.
enum : uint8_t { kPermAccepted = 1, kPermAdmin = 2, kPermWeb = 4 };

struct localIPJSON {
  std::vector<std::string> ipv4;
};
void to_json(nlohmann::json& j, const localIPJSON& v);
void from_json(const nlohmann::json& j, localIPJSON& v);

struct GetInfoJSON {
  std::string addr;
  localIPJSON localIP;
  bool adminHttpApiDisabled = false;
  std::string version;
  bool vesk = false;
  std::string veskServiceName;
  std::vector<std::string> veskCountry;
  std::vector<std::string> inPrice;
  std::vector<std::string> outPrice;
  std::vector<std::string> tags;
};
void to_json(nlohmann::json& j, const GetInfoJSON& v);
void from_json(const nlohmann::json& j, GetInfoJSON& v);

// Local IPv4 addresses of the interfaces that are up and not loopback.
Result<localIPJSON> getLocalIP();

class Admin {
 public:
  using Method = std::function<awaitable<Result<nlohmann::json>>(Admin& admin, const nlohmann::json& params)>;
  using BalanceFunc = std::function<awaitable<Result<std::string>>()>;

  // file: the file copy (saved by the setters); merged: the copy in use.
  Admin(Executor ex, std::shared_ptr<config::Config> file, config::Config* merged,
        std::shared_ptr<tunnel::Tunnel> tun, std::string version, TokenStore* tokens = nullptr);

  // Replaces or adds a method (relay mode adds its own).
  void SetMethod(const std::string& name, uint8_t bits, Method m);
  void SetBalanceFunc(BalanceFunc f) { balance_ = std::move(f); }
  // The relay part of "getInfo", filled in relay mode.
  void SetInfoHook(std::function<void(GetInfoJSON&)> f) { infoHook_ = std::move(f); }

  awaitable<rpcResp> handleRequest(rpcReq req, uint8_t perm);

  // Runs the overlay administration server; returns only when its multi-client can't be made.
  awaitable<Status> StartVYXServer(client::Account account, std::string identifier,
                                   const client::ClientConfig* conf);
  // Closes the overlay administration server's multi-client, which ends StartVYXServer.
  void StopVYXServer();
  // Runs the HTTP server (on a thread of its own) until Stop; returns its error.
  Status StartWebServer(const std::string& listenAddr);
  void StopWebServer();
  // Limits for the HTTP server started next.
  void SetWebLimits(WebLimits l) { webLimits_ = l; }
  // The port the HTTP server listens on, once it does (0 before).
  int WebPort() const { return webPort_.load(); }

  std::shared_ptr<config::Config> File() const { return file_; }
  config::Config* Merged() const { return merged_; }
  std::shared_ptr<tunnel::Tunnel> GetTunnel() const { return tunnel_; }
  std::string AdminAddr() const;
  TokenStore& Tokens() const { return *tokens_; }
  Executor GetExecutor() const { return ex_; }

 private:
  struct Entry {
    uint8_t bits;
    Method fn;
  };
  void addBuiltinMethods();
  awaitable<void> serveMessage(std::shared_ptr<client::Message> msg);

  Executor ex_;
  std::shared_ptr<config::Config> file_;
  config::Config* merged_;
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  std::string version_;
  TokenStore* tokens_;
  std::map<std::string, Entry> methods_;
  BalanceFunc balance_;
  std::function<void(GetInfoJSON&)> infoHook_;
  mutable std::mutex addrMu_;
  std::string adminAddr_;
  std::shared_ptr<client::MultiClient> vyxServer_;
  struct Web;
  std::shared_ptr<Web> web_;
  std::atomic<int> webPort_{0};
  WebLimits webLimits_;
};

// The administration client of client mode.
class Client {
 public:
  // A multi-client under a random identifier; waits for its first node connection.
  static awaitable<Result<std::unique_ptr<Client>>> NewClient(client::Account account, const client::ClientConfig* conf);
  awaitable<Status> RPCCall(std::string remoteAddr, std::string method, nlohmann::json params, nlohmann::json& result);
  awaitable<Result<GetInfoJSON>> GetInfo(std::string remoteAddr);
  void SetReplyTimeout(std::chrono::milliseconds t) { replyTimeout_ = t; }
  std::shared_ptr<client::MultiClient> GetMultiClient() const { return mc_; }

 private:
  std::shared_ptr<client::MultiClient> mc_;
  std::chrono::milliseconds replyTimeout_{10000};
};

}  // namespace karvel::admin
