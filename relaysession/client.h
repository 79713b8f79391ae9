#pragma once
// The relay-session client's transport: one session of the session protocol carried over up to N
// TCP connections through relays, one carrier per connection, named by its connection index.
//
// Dial side: the listener's public relay addresses (one per relay exit, in exit order) come from
// the address source; entry k is dialled in parallel with the others and becomes carrier "k". Each
// connection starts with the dialer's overlay address in plain and the sealed session metadata;
// every later frame in either direction is a sealed session packet. A lost connection is redialled
// by its index (ReconnectRetries, ReconnectInterval).
//
// Accept side: local listener i (which relay exit i feeds) accepts a connection, checks the claimed
// overlay address against the accept patterns, opens the metadata under that address's shared key
// (so only the holder of its key gets past it) and adds the connection to the session of the key
// "address:hex(id)", making the session on its first connection.
//
// A session lives while at least one of its connections lives, on each side separately; when the
// last one ends the session closes and its key is refused for five minutes.
//
// Relay exits (listening with a wallet): local listener i is served by relay exit i, which rents a
// public TCP and UDP port on a relay node. Nothing accepts on the listeners until the first exit
// has connected; then the overlay request handler answers admitted dialers' requests for the
// public addresses, and one accept loop per listener runs.
//
// Locks: one read-write lock guards every table; it is never held across an await, a frame read or
// a frame write. A connection's own read and write locks keep frames whole.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/channel.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "chain/common/bytes.h"
#include "client/account.h"
#include "client/config.h"
#include "client/containers.h"
#include "client/message.h"
#include "client/multiclient.h"
#include "relaysession/config.h"
#include "relaysession/conn.h"
#include "relaysession/pubaddr.h"
#include "relaysession/udp_session.h"
#include "relay/exit.h"
#include "relay/node.h"
#include "client/wallet.h"
#include "session/session.h"

namespace karvel::relaysession {

inline constexpr uint32_t kAddrMessageLimit = 512;
inline constexpr uint32_t kMetadataMessageLimit = 1024;
inline constexpr std::size_t kAcceptQueueCapacity = 1024;
inline constexpr std::chrono::minutes kClosedSessionMemory{5};

// A port on 127.0.0.1 that was free for both TCP and UDP (first candidate 0: any), or
// "failed to find free port after 100 tries".
Result<uint16_t> GetFreePort(uint16_t first);

// "address:" and the lower-case hex of the session id.
std::string SessionKey(const std::string& remoteAddr, std::string_view sessionID);

// Relay-node ordering handed to every exit: heaviest first by ((Bandwidth+1)/(Delay+1))^4, then a
// weighted random pick moved to the front.
void sortMeasuredNodes(relay::Nodes& nodes);
double nodeWeight(const relay::Node& n);
void sortByWeight(relay::Nodes& nodes);
// The first index whose cumulative weight exceeds r * total (r in [0, 1)), modulo n; -1 when empty.
int weightedRandomChoice(const std::vector<double>& weights, double r);

// The public-address exchange: the request goes out at 0, step and 2*step (3 s), each send waits
// for its reply; the first reply wins. Gives up on its own grace (5 s) after the third send.
struct PubAddrTiming {
  std::chrono::milliseconds step{3000};
  std::chrono::milliseconds grace{5000};
};
// Sends one request; gives the holder of its reply.
using RequestSender =
    std::function<awaitable<Result<std::shared_ptr<client::OnMessage>>>(std::string remoteAddr, std::vector<uint8_t> request)>;
awaitable<Result<PubAddrs>> RequestPubAddrs(Context ctx, RequestSender send, std::string remoteAddr,
                                            std::string sessionID, PubAddrTiming timing = {});

class VeskSessionClient : public std::enable_shared_from_this<VeskSessionClient> {
 public:
  using Clock = std::chrono::steady_clock;
  // Where a dialer learns the listener's public addresses (the overlay exchange plugs in here).
  using PubAddrSource =
      std::function<awaitable<Result<PubAddrs>>(Context ctx, std::string remoteAddr, std::string sessionID)>;
  // Takes a UDP session control connection, after its introduction.
  using UdpControlHandler =
      std::function<void(RelayConnPtr conn, std::string dialerAddr, std::string sessionID)>;

  // The client over a multi-client (owned from here on: Close closes it); its own overlay
  // address is the multi-client's. wallet pays the exits and may be null on a pure dialer.
  static Result<std::shared_ptr<VeskSessionClient>> NewVeskSessionClient(const client::Account& account,
                                                                         std::shared_ptr<client::MultiClient> multiClient,
                                                                         std::shared_ptr<client::Wallet> wallet,
                                                                         const Config* config);
  // Without overlay and exits (transport tests): ownAddr is the own overlay address (without
  // sub-client prefix), whose key is the account's.
  static Result<std::shared_ptr<VeskSessionClient>> New(Executor ex, const client::Account& account,
                                                        std::string ownAddr, const Config* config);
  ~VeskSessionClient();
  VeskSessionClient(const VeskSessionClient&) = delete;
  VeskSessionClient& operator=(const VeskSessionClient&) = delete;

  void SetPubAddrSource(PubAddrSource src);
  void SetUdpControlHandler(UdpControlHandler h);

  // Compiles the accept patterns: none admits every address, an empty list none.
  Status SetAcceptAddrs(const std::optional<client::StringArray>& patterns);
  bool shouldAcceptAddr(const std::string& addr) const;

  // Sets the accept patterns (none: everyone, empty: nobody); the first call with a wallet opens
  // the local listeners and starts the relay exits. Returns before any exit has connected; a
  // later call changes only the patterns. Without wallet: "wallet is empty".
  Status Listen(const std::optional<client::StringArray>& patterns);
  // The relay node for the exits a later Listen makes (not for rotated ones).
  void SetVeskNode(relay::Node node);
  // Ends once the first relay exit has connected (or the client is closed: check IsClosed).
  awaitable<void> WaitNodeConnect() const;
  bool NodeConnected() const;
  // The own public relay addresses with prices, one entry per exit (empty while it has none);
  // none before the exits exist.
  std::optional<PubAddrs> GetPubAddrs() const;
  std::optional<PubAddrs> getPubAddrs(bool withPrices) const;
  // Merges the non-empty fields over the current settings; a given filter replaces the old one
  // whole. Running exits keep their settings until rotated.
  Status SetConfig(const Config& config);
  // Replaces exit i by a new one once that has connected; the old one closes after its last
  // active session. RotateAll does every index in order and stops at the first error.
  awaitable<Status> RotateOne(std::size_t index);
  awaitable<Status> RotateAll();
  std::size_t NumExits() const;
  std::shared_ptr<relay::VeskExit> ExitAt(std::size_t index) const;
  // The settings an exit made now gets.
  Result<relay::ExitConfiguration> ExitConfigurationForTest() const;
  // Tests only: the timing of the public-address exchange.
  void SetPubAddrTimingForTest(PubAddrTiming t);

  // Opens NumVeskListeners local listeners on free 127.0.0.1 ports (once) and runs one accept loop
  // per listener at once (no exits: transport tests).
  Status ListenLocal();
  std::vector<std::string> ListenerAddrs() const;

  awaitable<Result<zeq::SessionPtr>> DialWithConfig(std::string remoteAddr, const client::DialConfig* config);
  // The same session as a stream connection.
  awaitable<Result<std::shared_ptr<Conn>>> DialConnWithConfig(std::string remoteAddr, const client::DialConfig* config);
  awaitable<Result<zeq::SessionPtr>> DialSession(std::string remoteAddr);
  awaitable<Result<std::shared_ptr<Conn>>> Dial(std::string remoteAddr);
  awaitable<Result<zeq::SessionPtr>> AcceptSession();
  awaitable<Result<std::shared_ptr<Conn>>> Accept();

  // Always succeeds; a second call does nothing.
  Status Close();
  bool IsClosed() const;
  const std::string& Address() const { return addr_; }
  std::string Addr() const { return addr_; }
  Config GetConfig() const;

  // UDP sessions. ListenUDP needs the local listeners (ListenLocal) and serves datagrams on the
  // UDP port of listener 0; it gives the one listening session.
  Result<std::shared_ptr<UdpSession>> ListenUDP();
  awaitable<Result<std::shared_ptr<UdpSession>>> DialUDPWithConfig(std::string remoteAddr,
                                                                   const client::DialConfig* config);
  awaitable<Result<std::shared_ptr<UdpSession>>> DialUDP(std::string remoteAddr);
  // Fault knob: the next n SESSIONID datagrams are not sent.
  void DropSessionIDsForTest(int n) { dropSessionIDs_.store(n); }

  // True when the session of the key is known and closed, or unknown and closed lately.
  bool IsSessClosed(const std::string& key) const;
  // Closes the registered connection of that index of the session.
  Status CloseOneConn(const zeq::SessionPtr& s, const std::string& index);

  // The peer's public addresses: the cached ones while each carries a live connection of this
  // client, else the source's answer.
  awaitable<Result<PubAddrs>> getPubAddrsFromRemote(Context ctx, std::string remoteAddr, std::string sessionID);
  std::optional<PubAddrs> getCachedPubAddrs(const std::string& remoteAddr) const;

  // Sealing for one peer: 24 random nonce bytes, then the secretbox under the shared key.
  Result<std::string> encode(std::string_view plain, const std::string& peerAddr);
  Result<std::string> decode(std::string_view sealed, const std::string& peerAddr);
  Result<client::SharedKey> getOrComputeSharedKey(chain::common::ByteSpan peerPubKey);
  // The same without the cache (and its lock).
  Result<client::SharedKey> computeSharedKey(chain::common::ByteSpan peerPubKey) const;
  // The shared key of the peer with that overlay address.
  Result<client::SharedKey> peerKey(const std::string& peerAddr);

  // Opens one TCP connection to the entry and introduces it; a TCP one is registered by index.
  awaitable<Result<RelayConnPtr>> dialTcpConn(Context ctx, std::string remoteAddr, std::string sessionID,
                                              int sessionType, int index, std::optional<PubAddr> entry,
                                              int64_t dialTimeoutMs);

  // Observation for tests and diagnostics.
  std::size_t SessionCount() const;
  int64_t ConnCount(const std::string& key) const;
  std::size_t RegisteredConns(const std::string& key) const;
  int64_t AddrConnCount(const std::string& remoteAddr, const std::string& peerAddr) const;
  // The clock of the closed-session memory.
  void SetClockForTest(std::function<Clock::time_point()> now);

 private:
  friend class UdpSession;
  bool dropSessionIDForTest() {
    int n = dropSessionIDs_.load();
    while (n > 0) {
      if (dropSessionIDs_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  VeskSessionClient(Executor ex, const client::Account& account, std::string ownAddr, Config config);

  // The exits of a first Listen (or ListenUDP): made one after the other in a task, each started
  // with its watcher and reverse loop; then the starter of the accept loops.
  Status startExitsLocked();
  static awaitable<void> makeExits(std::shared_ptr<VeskSessionClient> self, std::size_t n);
  awaitable<Result<std::shared_ptr<relay::VeskExit>>> newVeskExit(std::size_t index);
  Result<relay::ExitConfiguration> exitConfigurationLocked() const;
  // Starts the exit's reverse loop (the context ends when the loop has returned) and, with
  // watch, the watcher that reports its first connect.
  Context startExit(const std::shared_ptr<relay::VeskExit>& exit, bool watch);
  void closeExit(std::shared_ptr<relay::VeskExit> exit, bool linger);
  void markConnected();
  static awaitable<void> starter(std::shared_ptr<VeskSessionClient> self);
  static awaitable<void> listenVYX(std::shared_ptr<VeskSessionClient> self);
  static awaitable<void> handleRequest(std::shared_ptr<VeskSessionClient> self, std::shared_ptr<client::Message> msg);
  awaitable<Result<std::string>> resolve(std::string remoteAddr);
  static awaitable<Result<PubAddrs>> overlayPubAddrs(std::weak_ptr<VeskSessionClient> weak, Context ctx,
                                                     std::string remoteAddr, std::string sessionID);

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  bool closedKeyLocked(const std::string& key) const;
  void rememberClosedLocked(const std::string& key);
  // The frame limit of session packets, read per packet without the client lock; kept in step
  // with config_ by whoever changes it.
  uint32_t recvLimit() const { return recvLimit_.load(std::memory_order_relaxed); }
  uint32_t recvLimitLocked() const;

  Result<zeq::SessionPtr> newSession(const std::string& remoteAddr, const std::string& sessionID,
                                     std::vector<std::string> connIDs, const zeq::Config& config);
  // key: the peer's shared key when the caller has it, else looked up for this message.
  awaitable<Status> handleMsg(RelayConnPtr conn, zeq::SessionPtr s, const std::string& index,
                              const client::SharedKey* key = nullptr);
  awaitable<void> handleConn(RelayConnPtr conn, std::string remoteAddr, std::string sessionID, std::string index);
  awaitable<Result<RelayConnPtr>> reconnect(std::string remoteAddr, std::string sessionID, int index,
                                            int64_t dialTimeoutMs);
  // Drops the key's session and connections now (a session that never got going).
  void dropSession(const std::string& key, const zeq::SessionPtr& s);

  static awaitable<void> listenNet(std::shared_ptr<VeskSessionClient> self, std::size_t index);
  static awaitable<void> acceptConn(std::shared_ptr<VeskSessionClient> self, RelayConnPtr conn, std::size_t index);
  static awaitable<void> connTask(std::shared_ptr<VeskSessionClient> self, RelayConnPtr conn, std::string remoteAddr,
                                  std::string sessionID, int index, int64_t dialTimeoutMs);
  static awaitable<void> sweep(std::shared_ptr<VeskSessionClient> self);

  const Executor ex_;
  const client::Account account_;
  const std::string addr_;
  std::array<uint8_t, 32> curveSecret_{};
  Context closeCtx_ = Context::Background();
  CancelFunc closeCancel_;
  TaskGroup tasks_;
  std::shared_ptr<Channel<zeq::SessionPtr>> acceptSession_;
  PubAddrSource pubAddrSource_;
  UdpControlHandler udpHandler_;
  std::function<Clock::time_point()> clock_;
  std::atomic<int> dropSessionIDs_{0};
  std::shared_ptr<client::MultiClient> multiClient_;
  std::shared_ptr<client::Wallet> wallet_;
  Context nodeConnectCtx_ = Context::Background();
  CancelFunc nodeConnectCancel_;
  std::atomic<bool> connectedOnce_{false};

  mutable std::shared_mutex lock_;
  Config config_;
  std::atomic<uint32_t> recvLimit_{0};
  std::vector<std::shared_ptr<TcpListener>> listeners_;
  client::AcceptPatterns acceptAddrs_;
  std::map<std::string, zeq::SessionPtr> sessions_;
  std::map<std::string, std::map<std::string, RelayConnPtr>> sessionConns_;
  std::map<std::string, client::SharedKey> sharedKeys_;
  std::map<std::string, int64_t> connCount_;
  std::map<std::string, Clock::time_point> closedSessionKey_;  // key to when it was closed
  Clock::time_point lastPurge_{};
  bool isClosed_ = false;
  std::map<std::string, PubAddrs> pubAddrs_;
  std::map<std::string, std::map<std::string, int64_t>> addrConnCount_;
  std::shared_ptr<UdpSession> listenerUdpSess_;
  std::set<RelayConnPtr> accepting_;  // accepted, until their accept task ends
  std::vector<std::shared_ptr<relay::VeskExit>> veskExits_;  // exit i serves listener i; null until made
  bool exitsStarted_ = false;
  std::optional<relay::Node> veskNode_;
  PubAddrTiming pubAddrTiming_;
};

}  // namespace karvel::relaysession
