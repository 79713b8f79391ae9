#pragma once
// Local stand-ins for overlay nodes: WebSocket servers on loopback that authenticate clients with a
// signed challenge, route their outbound messages to the client registered under each destination
// address, hold messages for offline clients, ask for and check receipts, and can be told to
// misbehave (drop, duplicate, reorder, delay, withhold pongs, close, redirect, refuse).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/error.h"

namespace karvel::localnode {

// What a client learns about a node ("getwsaddr" answers and the "setClient" result).
struct NodeInfo {
  std::string addr;     // host:port of the WebSocket server
  std::string rpcAddr;  // host:port of the node's JSON-RPC server, empty when none
  std::string pubkey;   // lower-case hex Ed25519 public key
  std::string id;       // lower-case hex node id
  nlohmann::json ToJson() const;
  static std::optional<NodeInfo> FromJson(const nlohmann::json& j);
};

// Faults applied to the messages routed to one destination address.
struct DestFaults {
  int dropNext = 0;         // drop this many messages, then deliver again
  double dropRate = 0;      // probability of dropping each further message
  int duplicateNext = 0;    // deliver this many messages twice
  double duplicateRate = 0; // probability of delivering a message twice
  bool reorder = false;     // swap each message with the one after it
  std::chrono::milliseconds delay{0};
};

// One recorded outbound message, when recording is on.
struct OutboundRecord {
  std::string src;
  int compression = 0;
  int dests = 0;
  int payloads = 0;
  int signatures = 0;
  uint32_t maxHoldingSeconds = 0;
  std::vector<std::string> destList;
  std::vector<std::string> payloadList;  // the envelopes as sent
};

// Counters and records the tests wait on.
struct OverlayStats {
  int connections = 0;                      // WebSocket connections accepted
  std::map<std::string, int> registrations; // successful "setClient" per address
  std::vector<nlohmann::json> setClientObjects;  // every "setClient" object received
  int authFailures = 0;                     // "setClient" objects whose signature failed
  int outboundMessages = 0;
  int delivered = 0;
  std::map<std::string, int> deliveredTo;
  int held = 0;             // messages queued for an offline destination
  int heldDelivered = 0;    // held messages delivered at registration
  int unroutable = 0;       // offline destination and no holding time
  int dropped = 0;          // dropped by a fault
  int overflowed = 0;       // dropped because the destination's queue was full
  int badSignatures = 0;    // routing signatures that did not verify
  int receiptsRequested = 0;
  int receiptsOK = 0;
  int receiptsBad = 0;
  int pingsAnswered = 0;
  std::vector<OutboundRecord> outbound;  // only when recording
};

struct OverlayOptions {
  // Ask each receiver for a receipt (inbound messages carry a previous hash).
  bool wantReceipts = true;
  // Longest holding time the nodes grant, in seconds, whatever a sender asks for.
  uint32_t maxHoldingSeconds = 3600;
  // Keep a copy of every outbound message in the stats.
  bool record = false;
  // Check the signature of every routing record.
  bool verifySignatures = true;
  // Bytes of messages a node keeps queued for one client connection; a message beyond that is
  // dropped, as a busy node does with a client that reads slower than it is sent to (without the
  // bound, senders that never see loss fill the node's memory and the queueing delay grows past
  // every retransmission timeout).
  size_t maxQueuedBytes = 8 << 20;
};

class Node;

// The routing shared by the nodes of one local overlay.
class Overlay : public std::enable_shared_from_this<Overlay> {
 public:
  explicit Overlay(OverlayOptions opts = {});
  ~Overlay();

  void SetWantReceipts(bool on);
  void SetRecord(bool on);
  // Faults for one destination address; "*" applies to every destination without its own entry.
  void SetFaults(const std::string& dest, DestFaults faults);
  void ClearFaults();
  // Hex of the block hash the nodes announce.
  std::string BlockHash() const;
  // Sends an "updateSigChainBlockHash" to every registered client after changing the hash.
  void SetBlockHash(const std::string& hex);

  OverlayStats Stats() const;
  // Waits until pred holds for the stats or timeout passes; returns whether it held. Never call it
  // from one of the overlay's I/O threads, and pred must not call back into the overlay (it runs
  // under the overlay's lock).
  bool WaitFor(const std::function<bool(const OverlayStats&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether address has a live registration now.
  bool IsOnline(const std::string& addr) const;
  // The node address is registered at, if any.
  std::optional<NodeInfo> NodeOf(const std::string& addr) const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct NodeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  bool sendChallenge = true;
  // Registration objects without a signature are refused (42003) unless no challenge was sent.
  bool requireSignature = true;
  std::string rpcAddr;  // reported in NodeInfo
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // Listens at once; the node accepts on a strand over ex and runs each connection on a strand of
  // its own.
  static Result<std::shared_ptr<Node>> Start(Executor ex, std::shared_ptr<Overlay> overlay,
                                             NodeOptions opts = {});
  ~Node();

  NodeInfo Info() const;
  std::string Addr() const;
  void SetRpcAddr(const std::string& rpcAddr);

  // Fault knobs; each takes effect for the next frame the node handles.
  // Stop reading from clients after their registration, so their pings go unanswered. It applies
  // from a connection's next frame on: a read already waiting still answers pings, so tests close
  // the connections after switching it on.
  void WithholdPongs(bool on);
  // Answer "setClient" with 48001 naming another node.
  void RedirectTo(std::optional<NodeInfo> target);
  // Answer "setClient" with this node error code (0: accept).
  void RefuseWith(int32_t code);
  void SetSendChallenge(bool on);
  // Closes every client connection (TCP close, no close frame).
  void CloseConnections();
  // Sends a raw text frame to the client registered under addr (or to every connection when addr
  // is empty).
  void SendText(const std::string& addr, const std::string& text);
  // Number of open client connections.
  int OpenConnections() const;

  // Stops listening and closes every connection.
  void Close();

  struct Impl;

 private:
  Node() = default;
  std::shared_ptr<Impl> impl_;
};

// A set of nodes sharing one overlay, for tests.
class LocalOverlay {
 public:
  static Result<std::unique_ptr<LocalOverlay>> Start(Executor ex, int nodes, OverlayOptions opts = {});
  ~LocalOverlay();
  std::shared_ptr<Overlay> overlay() { return overlay_; }
  std::vector<std::shared_ptr<Node>>& nodes() { return nodes_; }
  Node& node(size_t i) { return *nodes_.at(i); }
  void Close();

 private:
  std::shared_ptr<Overlay> overlay_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

// Signing helpers shared with the tests (the node-side view of what clients sign).
namespace sig {
// The routing-record metadata encoding that a sender signs.
std::string SigChainMetadata(uint32_t nonce, uint32_t dataSize, const std::string& blockHash,
                             const std::string& srcId, const std::string& srcPubkey,
                             const std::string& destId, const std::string& destPubkey);
// The unsigned encoding of an element that holds only next_pubkey.
std::string ElemUnsigned(const std::string& nextPubkey);
std::string Sha256(const std::string& data);
bool Verify(const std::string& pubkey, const std::string& message, const std::string& signature);
// Public key bytes of a client address (the hex after the last "."), nullopt when malformed.
std::optional<std::string> AddrPubkey(const std::string& addr);
}  // namespace sig

}  // namespace karvel::localnode
