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
#include "base/log.h"
#include "base/task.h"
#include "chain/vault/account.h"
#include "client/config.h"
#include "client/multiclient.h"
#include "client/wallet.h"
#include "relay/config.h"
#include "relay/discovery.h"
#include "relay/geo/location.h"
#include "relay/node.h"
#include "relay/pb/vesk.pb.h"
#include "relay/storage/measure_storage.h"
#include "relay/udp_conn.h"
#include "relay/util/async_mutex.h"
#include "relay/util/wait_group.h"
#include "relay/wire.h"

namespace karvel::relay {

using Key32 = std::array<uint8_t, 32>;

// The connection id: the peer's public key bytes followed by the nonce bytes.
std::string ConnID(ByteSpan peerPublicKey, ByteSpan nonce);

// For ENCRYPTION_NONE the connection itself; otherwise an encrypted stream with sequential nonces,
// no nonce verification and the default chunk size ("unsupported encryption algo %v" for others).
Result<std::shared_ptr<Conn>> encryptConn(std::shared_ptr<Conn> conn, const Key32& key, pb::EncryptionAlgo algo,
                                          bool initiator);

// The quiet close of the relay marketplace: an absent value is left alone, a close error is
// only logged.
template <typename P>
void Close(const P& closable) {
  if (!closable) return;
  if (auto st = closable->Close(); !st) log::Printf("Error while closing: {}", st.error());
}

// The settings of an endpoint beside its service, filters, wallet and multi-client. Times are
// whole seconds.
struct CommonSettings {
  std::string SubscriptionPrefix = "vesk_v1.";
  bool IsServer = false;
  std::string GeoDBPath;
  bool DownloadGeoDB = false;
  geo::GeoSources GeoSources;  // where the geolocation providers fetch from
  int GetSubscribersBatchSize = 128;
  bool MeasureBandwidth = false;
  int32_t MeasureBandwidthTimeout = 2;
  int32_t MeasureBandwidthWorkersTimeout = 8;
  int32_t MeasurementBytesDownLink = 65536;
  std::string MeasureStoragePath;
  int32_t MaxPoolSize = 64;
  client::DialContextFunc TcpDialContext;
  client::DialContextFunc HttpDialContext;
  client::DialContextFunc WsDialContext;
  std::function<void(Nodes&)> SortMeasuredNodes;
  std::optional<pb::ServiceMetadata> ReverseMetadata;  // the requested service_tcp / service_udp
  std::string MinBalance;                              // empty: no minimum
  // A wallet below the minimum balance: 0 ends the connect loop with "insufficient balance"
  // (the exit's loop hands it up); above 0 the loop waits this long and checks again.
  std::chrono::milliseconds InsufficientBalanceRetry{0};
};

class Common;

// The endpoint state of one relay exit. service and serviceInfo may be absent; without a
// multi-client one is made (4 sub-clients, the given seed list and dial functions) and then
// belongs to the endpoint, which closes it on Close. serviceInfo's filters are taken in their
// JSON form.
awaitable<Result<std::shared_ptr<Common>>> NewCommon(std::optional<Service> service,
                                                     std::optional<ServiceInfo> serviceInfo,
                                                     std::shared_ptr<client::Wallet> wallet,
                                                     std::shared_ptr<client::MultiClient> multiClient,
                                                     std::vector<std::string> seedRPCServerAddr, int32_t dialTimeout,
                                                     bool reverse, CommonSettings settings);

// Copies src to dst in 4096-byte reads until the end of src (success) or an error; bytes written
// are added to counter when one is given. A short write fails with "short write".
awaitable<Status> copyBuffer(Conn& dst, Conn& src, std::atomic<uint64_t>* counter);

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

  // ---- the relay connection ----
  // Chooses a relay and connects to it, pass after pass until a connect succeeds; when already
  // connected and not forced, returns at once. Ends with an error only for a maximum price that
  // does not parse while a minimum balance is set, "insufficient balance", and "closed".
  awaitable<Status> CreateServerConn(bool force);
  // Connects to the relay that the current metadata names: TCP and its handshake, then UDP and
  // its handshake when the service wants UDP. Replaces (and closes) the previous connections.
  awaitable<Status> UpdateServerConn(Bytes remotePublicKey);
  // Each runs CreateServerConn(force) first and returns its error.
  awaitable<Result<std::shared_ptr<Conn>>> GetServerTCPConn(bool force);
  awaitable<Result<std::shared_ptr<EncryptUDPConn>>> GetServerUDPConn(bool force);
  // Two callers of these never run the connect loop at once.
  awaitable<Result<Channel<Bytes>*>> GetServerUDPReadChan(bool force);
  awaitable<Result<Channel<Bytes>*>> GetServerUDPWriteChan(bool force);

  // Closes the datagram queues, ends the reader and writer tasks and waits for them; closes a
  // multi-client the endpoint made itself.
  awaitable<void> Close();

  // ---- the endpoint's settings (fixed after NewCommon) ----
  const Service& GetService() const { return service_; }
  const ServiceInfo& GetServiceInfo() const { return serviceInfo_; }
  const std::shared_ptr<geo::IPFilter>& IPFilter() const { return ipFilter_; }
  const std::shared_ptr<VyxFilter>& GetVyxFilter() const { return vyxFilter_; }
  const std::shared_ptr<client::Wallet>& Wallet() const { return wallet_; }
  const std::shared_ptr<client::MultiClient>& Client() const { return client_; }
  bool OwnsClient() const { return ownsClient_; }
  int32_t DialTimeout() const { return dialTimeout_; }
  bool Reverse() const { return reverse_; }
  const CommonSettings& Settings() const { return settings_; }
  // Subscription prefix + service name.
  std::string Topic() const { return settings_.SubscriptionPrefix + service_.Name; }
  const std::shared_ptr<storage::MeasureStorage>& GetMeasureStorage() const { return measureStorage_; }
  std::chrono::seconds MeasureBandwidthTimeout() const { return measureBandwidthTimeout_; }
  std::chrono::seconds MeasureBandwidthWorkersTimeout() const { return measureBandwidthWorkersTimeout_; }
  int MeasureDelayConcurrentWorkers() const { return measureDelayConcurrentWorkers_; }
  int MeasureBandwidthConcurrentWorkers() const { return measureBandwidthConcurrentWorkers_; }
  const Fixed64& MinBalance() const { return minBalance_; }
  relay::OnNodeConnect& GetOnNodeConnect() { return *onNodeConnect_; }

  // ---- the chosen relay and the connection to it (each under the endpoint lock) ----
  std::shared_ptr<Conn> GetTCPConn() const;
  void SetServerTCPConn(std::shared_ptr<Conn> conn);
  std::shared_ptr<EncryptUDPConn> GetUDPConn() const;
  void SetServerUDPConn(std::shared_ptr<EncryptUDPConn> conn);
  bool GetConnected() const;
  void SetConnected(bool connected);
  // An immutable snapshot: a later SetMetadata replaces it, never changes it.
  std::shared_ptr<const pb::ServiceMetadata> GetMetadata() const;
  void SetMetadata(pb::ServiceMetadata md);
  std::string GetRemoteVyxAddress() const;
  void SetRemoteVyxAddress(std::string addr);
  std::string GetPaymentReceiver() const;
  // A non-empty receiver must be a wallet address.
  Status SetPaymentReceiver(std::string receiver);
  Prices GetPrice() const;
  void SetPrice(Prices p);
  int GetNumActiveSessions() const;
  // 0: closing does not wait for pipes; negative: without limit.
  void SetLinger(std::chrono::milliseconds linger);
  WaitGroup& GetSessionsWaitGroup() { return *sessionsWaitGroup_; }
  void SetRemoteNode(std::shared_ptr<Node> node);
  std::shared_ptr<Node> GetRemoteNode() const;

  // Copies src to dst, counting bytes into counter, then closes both ends; counted as one
  // active session while it runs.
  awaitable<Status> pipe(std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src, std::atomic<uint64_t>* counter);
  // Waits for running pipes as long as the linger allows.
  awaitable<void> WaitSessions();

  // ---- candidate relays, through the endpoint's multi-client and its filters and store ----
  awaitable<Result<Candidates>> vyxFilterContext(Context ctx);
  awaitable<Nodes> filterSubscribers(const std::vector<std::string>& addrs,
                                     const std::map<std::string, std::string>& metas);
  // Up to n ranked candidates (a preset node alone, as it is); the context form bounds the search.
  awaitable<Result<Nodes>> GetTopPerformanceNodes(bool measureBandwidth, int n);
  awaitable<Result<Nodes>> GetTopPerformanceNodesContext(Context ctx, bool measureBandwidth, int n);
  // Downloads MeasurementBytesDownLink bytes from each node through the measurement handshake,
  // at most 16 at once, until the pass timeout or until n have finished: the nodes that finished,
  // fastest download first. With a store, finished relays are offered as favourites and failed
  // ones are recorded as avoided.
  awaitable<Nodes> measureBandwidth(Context ctx, const Nodes& nodes, int n, std::chrono::milliseconds timeout);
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
  struct BandwidthPass;
  awaitable<void> measureBandwidthOne(std::shared_ptr<BandwidthPass> pass, std::shared_ptr<Node> node);
  // Made outside any coroutine, so no coroutine outlives the closure it reads.
  static Job bandwidthJob(Common* c, std::shared_ptr<BandwidthPass> pass, std::shared_ptr<Node> node);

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

  friend awaitable<Result<std::shared_ptr<Common>>> NewCommon(std::optional<Service>, std::optional<ServiceInfo>,
                                                              std::shared_ptr<client::Wallet>,
                                                              std::shared_ptr<client::MultiClient>,
                                                              std::vector<std::string>, int32_t, bool, CommonSettings);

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

  Service service_;
  ServiceInfo serviceInfo_;
  std::shared_ptr<geo::IPFilter> ipFilter_ = std::make_shared<geo::IPFilter>();
  std::shared_ptr<VyxFilter> vyxFilter_ = std::make_shared<VyxFilter>();
  std::shared_ptr<client::Wallet> wallet_;
  std::shared_ptr<client::MultiClient> client_;
  bool ownsClient_ = false;
  int32_t dialTimeout_ = 0;
  bool reverse_ = false;
  CommonSettings settings_;
  std::shared_ptr<storage::MeasureStorage> measureStorage_;
  std::chrono::seconds measureBandwidthTimeout_{0}, measureBandwidthWorkersTimeout_{0};
  int measureDelayConcurrentWorkers_ = 64, measureBandwidthConcurrentWorkers_ = 16;
  Fixed64 minBalance_{};
  std::unique_ptr<relay::OnNodeConnect> onNodeConnect_;
  std::unique_ptr<util::AsyncMutex> udpReadWriteChanLock_ = std::make_unique<util::AsyncMutex>();
  std::shared_ptr<WaitGroup> sessionsWaitGroup_ = std::make_shared<WaitGroup>();

  mutable std::shared_mutex endpointMu_;  // the chosen relay, its connection, the session count
  std::string paymentReceiver_;
  Prices prices_{};
  std::shared_ptr<const pb::ServiceMetadata> metadata_ = std::make_shared<pb::ServiceMetadata>();
  bool connected_ = false;
  std::shared_ptr<Conn> tcpConn_;
  std::shared_ptr<EncryptUDPConn> udpConn_;
  std::string remoteVyxAddress_;
  int activeSessions_ = 0;
  std::chrono::milliseconds linger_{0};
  std::shared_ptr<Node> presetNode_;
  Context closeCtx_;
  CancelFunc cancelClose_;
  std::atomic<bool> isClosed_{false};
  // The sockets the datagram readers wait on: closing them is what ends a read in progress.
  std::mutex readersMu_;
  std::vector<std::weak_ptr<EncryptUDPConn>> readerConns_;
  TaskGroup tasks_;
};

}  // namespace karvel::relay
