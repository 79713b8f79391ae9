#pragma once
// Tunnels: every connection that arrives at the from end (a local TCP address or the overlay) is
// carried to the to end (a TCP address or an overlay address).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/channel.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "base/error.h"
#include "client/client.h"
#include "client/config.h"
#include "client/containers.h"
#include "relay/node.h"
#include "relaysession/config.h"
#include "relaysession/pubaddr.h"
#include "relaysession/udp_session.h"

namespace karvel::client {
class MultiClient;
}

namespace karvel::tunnel {

// Settings; times in seconds.
struct Config {
  int NumSubClients = 0;
  bool OriginalClient = false;
  std::optional<client::StringArray> AcceptAddrs;  // none: admit everyone; empty: nobody
  std::shared_ptr<client::ClientConfig> ClientConfig;
  std::shared_ptr<client::WalletConfig> WalletConfig;
  std::shared_ptr<client::DialConfig> DialConfig;
  std::shared_ptr<relaysession::Config> VeskSessionConfig;  // relay mode only
  bool UDP = false;
  int32_t UDPIdleTime = 0;
  bool Verbose = false;
  std::optional<relay::Node> VeskNode;  // relay mode only: the preset relay node
};

// The defaults with the non-empty fields of conf laid over them.
Result<Config> MergedConfig(const Config* conf);

// The peer of a datagram: a system UDP endpoint or the dialer of a relay UDP session. Its text
// names the source in the UDP table.
struct UDPAddr {
  std::string text;
  std::optional<udp::endpoint> endpoint;
  std::optional<relaysession::UdpSessionAddr> session;
  const std::string& String() const { return text; }
};

struct UDPRead {
  std::size_t n = 0;
  UDPAddr from;
};

// A datagram endpoint: a system UDP socket or a relay UDP session.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  virtual Status Close() = 0;
  virtual awaitable<Result<UDPRead>> ReadFrom(asio::mutable_buffer buf) = 0;
  // addr none: the connected peer.
  virtual awaitable<Result<std::size_t>> WriteTo(asio::const_buffer buf, const UDPAddr* addr) = 0;
  virtual bool IsClosed() const = 0;
  virtual std::string LocalAddr() const = 0;
};

// A system UDP socket bound to address (host:port; port 0: any free port).
Result<std::shared_ptr<UDPConn>> ListenSystemUDP(Executor ex, const std::string& address);
// A system UDP socket connected to address.
Result<std::shared_ptr<UDPConn>> DialSystemUDP(Executor ex, const std::string& address);
// A relay UDP session as a UDPConn.
std::shared_ptr<UDPConn> AdaptUdpSession(std::shared_ptr<relaysession::UdpSession> s);

// The UDP table: source address text to its outgoing connection. Without an idle time entries
// never expire; with one, an entry unused for that long is forgotten by the next Sweep (its
// connection is not closed). Safe for concurrent use.
class udpTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit udpTable(std::chrono::seconds idle) : idle_(idle) {}
  std::shared_ptr<UDPConn> Get(const std::string& key) const;
  // Stores conn under key and restarts its idle time.
  void Set(const std::string& key, std::shared_ptr<UDPConn> conn);
  // Forgets key while it still maps to conn.
  void Delete(const std::string& key, const UDPConn* conn);
  // Forgets the entries idle for the idle time; gives how many.
  std::size_t Sweep();
  std::vector<std::shared_ptr<UDPConn>> All() const;
  std::size_t Size() const;
  std::chrono::seconds Idle() const { return idle_; }
  void SetClockForTest(std::function<Clock::time_point()> now) {
    std::lock_guard lk(mu_);
    clock_ = std::move(now);
  }

 private:
  struct Entry {
    std::shared_ptr<UDPConn> conn;
    Clock::time_point used;
  };
  Clock::time_point nowLocked() const { return clock_ ? clock_() : Clock::now(); }
  const std::chrono::seconds idle_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> m_;
  std::function<Clock::time_point()> clock_;
};

// What a tunnel dials through.
class VyxDialer {
 public:
  virtual ~VyxDialer() = default;
  virtual std::string Addr() const = 0;
  virtual Status Close() = 0;
  virtual awaitable<Result<std::shared_ptr<UDPConn>>> DialUDPWithConfig(std::string remoteAddr,
                                                                         const client::DialConfig* conf) = 0;
  virtual awaitable<Result<std::shared_ptr<Conn>>> DialWithConfig(std::string remoteAddr,
                                                                  const client::DialConfig* conf) = 0;
};

// What a tunnel from the overlay accepts on.
class VyxListener : public Listener {
 public:
  // none: admit everyone.
  virtual Status Listen(const std::optional<client::StringArray>& acceptAddrs) = 0;
};

// The multi-client as dialer: every operation of the multi-client unchanged; no UDP.
class multiClientDialer : public VyxDialer {
 public:
  explicit multiClientDialer(std::shared_ptr<client::MultiClient> mc) : mc_(std::move(mc)) {}
  std::string Addr() const override;
  Status Close() override;
  awaitable<Result<std::shared_ptr<UDPConn>>> DialUDPWithConfig(std::string remoteAddr,
                                                                 const client::DialConfig* conf) override;
  awaitable<Result<std::shared_ptr<Conn>>> DialWithConfig(std::string remoteAddr,
                                                          const client::DialConfig* conf) override;

 private:
  std::shared_ptr<client::MultiClient> mc_;
};

// The multi-client as listener.
class multiClientListener : public VyxListener {
 public:
  explicit multiClientListener(std::shared_ptr<client::MultiClient> mc) : mc_(std::move(mc)) {}
  Status Listen(const std::optional<client::StringArray>& acceptAddrs) override;
  awaitable<Result<std::shared_ptr<Conn>>> Accept() override;
  Status Close() override;
  std::string Addr() const override;

 private:
  std::shared_ptr<client::MultiClient> mc_;
};

// What administration reaches of a relay-mode tunnel's relay-session client.
class VeskControl {
 public:
  virtual ~VeskControl() = default;
  // Merges the given settings over the client's; the exits take them when rotated.
  virtual Status SetConfig(const relaysession::Config& conf) = 0;
  // Replaces every relay exit, one after the other.
  virtual awaitable<Status> RotateAll() = 0;
  // The client's own public relay addresses with their prices; none while it has no exits.
  virtual std::optional<relaysession::PubAddrs> GetPubAddrs() const = 0;
};

// The relay-session client as a tunnel uses it: dialer, first listener of a tunnel from the
// overlay, UDP endpoint, and what administration reaches of it.
class RelaySessionClient : public VyxDialer, public VyxListener, public VeskControl {
 public:
  virtual Result<std::shared_ptr<UDPConn>> ListenUDP() = 0;
  // The preset relay node for the exits of the next Listen.
  virtual void SetVeskNode(const relay::Node& node) = 0;
};

// The relay-session client of relay mode: a VeskSessionClient over the multi-client (which it
// then owns) with a new wallet of the account (conf's WalletConfig) and conf's VeskSessionConfig.
Result<std::shared_ptr<RelaySessionClient>> NewRelaySessionClient(const client::Account& account,
                                                                   std::shared_ptr<client::MultiClient> mc,
                                                                   const Config& conf);

// Makes the relay-session client of a relay-mode tunnel creation in place of
// NewRelaySessionClient (tests put a double here); null restores NewRelaySessionClient.
using RelaySessionFactory = std::function<awaitable<Result<std::shared_ptr<RelaySessionClient>>>(
    const client::Account& account, const std::string& identifier, std::shared_ptr<client::MultiClient> mc,
    const Config& conf)>;
void SetRelaySessionFactory(RelaySessionFactory f);

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Runs until the tunnel fails or is closed.
  awaitable<Status> Start();
  Status Close();
  bool IsClosed() const;
  Status SetAcceptAddrs(const std::optional<client::StringArray>& acceptAddrs);

  const std::string& From() const { return from_; }
  const std::string& To() const { return to_; }
  bool FromVYX() const { return fromVYX_; }
  bool ToVYX() const { return toVYX_; }
  std::shared_ptr<client::MultiClient> GetMultiClient() const { return multiClient_; }
  std::shared_ptr<Config> GetConfig() const { return config_; }
  // Where the listeners listen (a TCP listener on port 0 shows the port chosen).
  std::vector<std::string> ListenerAddrs() const;
  // The UDP endpoint once Start has opened it.
  std::shared_ptr<UDPConn> UDPListener() const;
  const std::shared_ptr<udpTable>& UDPTable() const { return udpConnCache_; }

  // The relay-session client in relay mode; null otherwise.
  std::shared_ptr<VeskControl> VeskClient() const {
    std::shared_lock lk(lock_);
    return veskControl_;
  }
  void SetVeskClient(std::shared_ptr<VeskControl> c) {
    std::unique_lock lk(lock_);
    veskControl_ = std::move(c);
  }
  // The relay-session client's own public relay addresses; none without one or before its exits.
  std::optional<relaysession::PubAddrs> VeskPubAddrs() const {
    auto c = VeskClient();
    if (!c) return std::nullopt;
    return c->GetPubAddrs();
  }

 private:
  friend awaitable<Result<std::vector<std::shared_ptr<Tunnel>>>> NewTunnels(
      const client::Account&, std::string, std::vector<std::string>, std::vector<std::string>, bool,
      const Config*, std::shared_ptr<client::MultiClient>);

  awaitable<Result<std::shared_ptr<Conn>>> dialTo();
  awaitable<void> acceptLoop(std::shared_ptr<Listener> l, std::shared_ptr<Channel<Error>> errs);
  awaitable<void> handle(std::shared_ptr<Conn> conn);

  Result<std::shared_ptr<UDPConn>> listenUDP(const Executor& ex);
  struct pendingDial;
  // The outgoing connection of the source, or none while it is being dialled (the datagram then
  // waits for the dial, or is dropped when too many wait).
  std::shared_ptr<UDPConn> getToUDPConn(const Executor& ex, const UDPAddr& from,
                                        const std::shared_ptr<UDPConn>& fromConn, asio::const_buffer datagram);
  static awaitable<void> dialUDP(std::shared_ptr<Tunnel> self, std::shared_ptr<pendingDial> p,
                                 std::shared_ptr<UDPConn> fromConn);
  static awaitable<void> udpPipe(std::shared_ptr<Tunnel> self, std::shared_ptr<UDPConn> fromConn);
  static awaitable<void> udpReply(std::shared_ptr<Tunnel> self, std::shared_ptr<UDPConn> toConn, UDPAddr from,
                                  std::shared_ptr<UDPConn> fromConn);
  static awaitable<void> udpSweep(std::shared_ptr<Tunnel> self);

  std::string from_, to_;
  bool fromVYX_ = false, toVYX_ = false;
  std::shared_ptr<Config> config_;
  std::shared_ptr<VyxDialer> dialer_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<std::shared_ptr<VyxListener>> vyxListeners_;
  std::shared_ptr<client::MultiClient> multiClient_;
  std::shared_ptr<RelaySessionClient> vsClient_;
  std::shared_ptr<VeskControl> veskControl_;
  mutable std::shared_mutex lock_;
  bool isClosed_ = false;
  Context closeCtx_ = Context::Background();
  CancelFunc closeCancel_ = [] {};
  // Taken for each look-up-or-dial of the UDP table; never held across an await.
  std::mutex udpLock_;
  std::shared_ptr<udpTable> udpConnCache_;
  std::map<std::string, std::shared_ptr<pendingDial>> udpDialing_;  // source text to its dial
  std::vector<std::weak_ptr<UDPConn>> udpOutgoing_;  // every outgoing connection, closed at Close
  std::shared_ptr<UDPConn> udpListener_;
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
};

awaitable<Result<std::vector<std::shared_ptr<Tunnel>>>> NewTunnels(
    const client::Account& account, std::string identifier, std::vector<std::string> from,
    std::vector<std::string> to, bool vesk, const Config* conf, std::shared_ptr<client::MultiClient> mc);

awaitable<Result<std::shared_ptr<Tunnel>>> NewTunnel(const client::Account& account, std::string identifier,
                                                      std::string from, std::string to, bool vesk,
                                                      const Config* conf, std::shared_ptr<client::MultiClient> mc);

// Joins two connections: each direction closes the connection it writes to when its source ends.
awaitable<void> pipe(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b);

}  // namespace karvel::tunnel
