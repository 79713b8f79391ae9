#pragma once
// Tunnels: every connection that arrives at the from end (a local TCP address or the overlay) is
// carried to the to end (a TCP address or an overlay address).
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/conn.h"
#include "base/task.h"
#include "base/error.h"
#include "client/client.h"
#include "client/config.h"
#include "client/containers.h"
#include "relay/node.h"
#include "relaysession/config.h"
#include "relaysession/pubaddr.h"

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

// A datagram connection through the overlay (relay mode only).
class UDPConn {
 public:
  virtual ~UDPConn() = default;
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

// Relay mode hooks: the relay-session client as dialer and first listener of a tunnel.
struct RelaySession {
  std::shared_ptr<VyxDialer> dialer;
  std::shared_ptr<VyxListener> listener;
};
using RelaySessionFactory = std::function<awaitable<Result<RelaySession>>(
    const client::Account& account, const std::string& identifier, std::shared_ptr<client::MultiClient> mc,
    const Config& conf)>;
// Without a factory relay mode fails with "vesk mode is not available in this build".
void SetRelaySessionFactory(RelaySessionFactory f);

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

  std::string from_, to_;
  bool fromVYX_ = false, toVYX_ = false;
  std::shared_ptr<Config> config_;
  std::shared_ptr<VyxDialer> dialer_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<std::shared_ptr<VyxListener>> vyxListeners_;
  std::shared_ptr<client::MultiClient> multiClient_;
  std::shared_ptr<VyxDialer> vsClient_;
  std::shared_ptr<VeskControl> veskControl_;
  mutable std::shared_mutex lock_;
  bool isClosed_ = false;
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
