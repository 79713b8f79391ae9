#pragma once
// The handshake part of a relay endpoint's state: its own keys, the connection keys agreed with
// relays (or, in the accepting role, with dialers), and the UDP reader and writer tasks that move
// datagrams between the endpoint's relay socket and its two datagram queues.
//
// TCP: both sides exchange one framed ConnectionMetadata within 10 s. The accepting side picks
// a 32-byte nonce; the connection is named by the peer's public key followed by that nonce, and
// its key is SHA-256(nonce || X25519 shared key), or 32 zero bytes for ENCRYPTION_NONE.
// UDP: the dialer announces the connection with a control datagram (sent three times); from then
// on every datagram of that peer passes its codec.
// Accepting role: a control datagram that names a connection whose TCP handshake has not finished
// is parked, not waited for: the reader goes on serving everyone else, and the handshake installs
// the parked peer's codec when it finishes. Parked entries expire and their number is bounded, so
// forged control datagrams cost a little memory for a few seconds and nothing more.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/channel.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "chain/vault/account.h"
#include "relay/pb/vesk.pb.h"
#include "relay/udp_conn.h"
#include "relay/wire.h"

namespace karvel::relay {

using Key32 = std::array<uint8_t, 32>;

// The connection id: the peer's public key bytes followed by the nonce bytes.
std::string ConnID(ByteSpan peerPublicKey, ByteSpan nonce);

// For ENCRYPTION_NONE the connection itself; otherwise an encrypted stream with sequential nonces,
// no nonce verification and the default chunk size ("unsupported encryption algo %v" for others).
Result<std::shared_ptr<Conn>> encryptConn(std::shared_ptr<Conn> conn, const Key32& key, pb::EncryptionAlgo algo,
                                          bool initiator);

class Common {
 public:
  static constexpr std::size_t kUDPQueueSize = 64;
  static constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
  // How long a control datagram waits for its TCP handshake, and how many may wait at once.
  static constexpr auto kParkedControlTTL = std::chrono::seconds(10);
  static constexpr std::size_t kMaxParkedControls = 1024;

  // isServer: the accepting role (an endpoint that sells relay service).
  Common(Executor ex, const chain::vault::Account& account, pb::EncryptionAlgo algo, bool isServer);
  ~Common();

  struct Wrapped {
    std::shared_ptr<Conn> conn;
    pb::ConnectionMetadata peer;  // accepting role: its nonce is the own nonce
  };
  // The TCP handshake; the dialing role when remotePublicKey is given, else the accepting role.
  // The connection is not closed on failure: the caller owns it.
  awaitable<Result<Wrapped>> wrapConn(std::shared_ptr<Conn> conn, std::optional<Bytes> remotePublicKey,
                                      const pb::ConnectionMetadata* metadata = nullptr);

  // The cached or newly computed NaCl box shared key, or "invalid public key".
  Result<Key32> getOrComputeSharedKey(ByteSpan peerPublicKey);

  // The UDP handshake. Dialing role (remote key given): socket is a system socket connected to
  // the relay, wrapped here; the control datagram goes out three times and the relay's codec is
  // installed. Accepting role: socket must already be an EncryptUDPConn.
  awaitable<Result<std::shared_ptr<EncryptUDPConn>>> wrapUDPConn(std::shared_ptr<UDPConn> socket,
                                                                  std::optional<udp::endpoint> relayAddr,
                                                                  std::optional<Bytes> remotePublicKey, ByteSpan nonce);

  // Starts the reader and writer tasks of one socket. Without counters the accepting role counts
  // per connection and service.
  void startUDPReaderWriter(std::shared_ptr<EncryptUDPConn> conn, std::optional<udp::endpoint> target = std::nullopt,
                            std::shared_ptr<std::atomic<uint64_t>> inCounter = nullptr,
                            std::shared_ptr<std::atomic<uint64_t>> outCounter = nullptr);

  // Datagrams read from the relay socket, and datagrams to send there; they outlive sockets.
  Channel<Bytes>& GetServerUDPReadChan() { return udpReadChan_; }
  Channel<Bytes>& GetServerUDPWriteChan() { return udpWriteChan_; }

  // Closes the datagram queues, ends the reader and writer tasks and waits for them.
  awaitable<void> Close();
  bool IsClosed() const { return isClosed_.load(); }

  const Key32& PublicKey() const { return publicKey_; }
  pb::EncryptionAlgo EncryptionAlgo() const { return encryptionAlgo_; }
  bool IsServer() const { return isServer_; }
  std::optional<Key32> EncryptKey(const std::string& connID) const;
  std::size_t SharedKeyCount() const;
  std::size_t ParkedControlCount() const;
  // Accepting role, without counters: bytes per connection id and service index.
  uint64_t BytesEntryToExit(const std::string& connID, uint8_t service) const;
  uint64_t BytesExitToEntry(const std::string& connID, uint8_t service) const;
  // Tests only: a shorter handshake deadline.
  void SetHandshakeTimeout(std::chrono::milliseconds t) { handshakeTimeout_ = t; }

 private:
  struct Parked {
    udp::endpoint sender;
    pb::EncryptionAlgo algo;
    std::weak_ptr<EncryptUDPConn> conn;
    std::chrono::steady_clock::time_point expires;
  };
  struct SocketState;

  awaitable<Result<Wrapped>> handshake(std::shared_ptr<Conn> conn, std::optional<Bytes> remotePublicKey,
                                       pb::ConnectionMetadata md);
  // Stores the key of a finished handshake and hands back the controls that waited for it.
  std::vector<Parked> storeKey(const std::string& connID, const Key32& key);
  void handleControl(const std::shared_ptr<EncryptUDPConn>& conn, const udp::endpoint& sender,
                     const pb::ConnectionMetadata& md, bool counted);
  void installCodec(const std::shared_ptr<EncryptUDPConn>& conn, const udp::endpoint& sender, const Key32& key,
                    pb::EncryptionAlgo algo);
  void addBytes(bool entryToExit, const udp::endpoint& peer, uint8_t service, uint64_t n);
  awaitable<void> reader(std::shared_ptr<EncryptUDPConn> conn, std::shared_ptr<SocketState> st,
                         std::shared_ptr<std::atomic<uint64_t>> in, bool counted);
  awaitable<void> writer(std::shared_ptr<EncryptUDPConn> conn, std::shared_ptr<SocketState> st,
                         std::optional<udp::endpoint> target, std::shared_ptr<std::atomic<uint64_t>> out, bool counted);

  Executor ex_;
  Key32 publicKey_{};
  Key32 curveSecretKey_{};
  pb::EncryptionAlgo encryptionAlgo_;
  bool isServer_;
  std::chrono::milliseconds handshakeTimeout_ = kHandshakeTimeout;

  mutable std::shared_mutex lock_;  // sharedKeys_
  std::unordered_map<std::string, Key32> sharedKeys_;

  mutable std::mutex keysMu_;  // encryptKeys_ and parked_ together, so no control is missed
  std::unordered_map<std::string, Key32> encryptKeys_;
  std::unordered_map<std::string, std::vector<Parked>> parked_;
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> parkedOrder_;
  std::size_t parkedCount_ = 0;

  mutable std::mutex countMu_;
  std::map<udp::endpoint, std::string> udpConnIDs_;
  std::unordered_map<std::string, std::array<uint64_t, 256>> bytesEntryToExit_, bytesExitToEntry_;

  Channel<Bytes> udpReadChan_, udpWriteChan_;
  Context closeCtx_;
  CancelFunc cancelClose_;
  std::atomic<bool> isClosed_{false};
  TaskGroup tasks_;
};

}  // namespace karvel::relay
