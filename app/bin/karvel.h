#pragma once
// The application object and the program's entry. NewKarvel takes the parsed options through the
// configuration file, the log file and the identity to the print-and-exit switches, then builds
// the settings records that client and server mode use.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/admin/admin.h"
#include "app/arch/tun_bridge.h"
#include "app/config/config.h"
#include "app/ss/ss.h"
#include "app/tunnel/tunnel.h"
#include "base/asio.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/runtime.h"
#include "chain/vault/account.h"
#include "client/config.h"
#include "relay/node.h"
#include "relaysession/config.h"

namespace karvel::bin {

// The version text fixed when the program was built: release tag, later commits, short hash.
std::string_view Version();

// What ends a mode: a termination signal, or a long-running part's result.
struct PartEnd {
  bool signal = false;
  Status status;
};

class Karvel {
 public:
  // The merged copy: command line, option defaults, then the file for what was still empty.
  config::Opts opts;
  chain::vault::Account account;
  std::shared_ptr<client::WalletConfig> walletConfig;
  std::shared_ptr<client::ClientConfig> clientConfig;
  tunnel::Config tunnelConfig;
  ss::Config ssConfig;
  // The file copy: what the file holds plus generated identity values and administration changes.
  std::shared_ptr<config::Config> persistConf;
  // Client mode: made on first need and kept.
  std::unique_ptr<admin::Client> adminClientCache;
  // Answers of "getInfo" by remote administration address, and the same by the answer's "addr".
  std::map<std::string, admin::GetInfoJSON> remoteInfoCache;
  std::map<std::string, admin::GetInfoJSON> remoteInfoByTunnel;
  std::vector<std::shared_ptr<tunnel::Tunnel>> tunnels;
  // A preset relay node for the server's tunnel (relay mode); only SetVeskNode sets it.
  std::optional<relay::Node> veskNode;

  // Run client or server mode until a termination signal or the end of a long-running part (the
  // proxy core, a tunnel, an administration server), then close every part in order and stop the
  // I/O threads before returning. An error is that of the start-up or of the part that failed.
  Status StartClient();
  Status StartServer();

  // "remoteAdminAddr and remoteTunnelAddr are both empty" when both lists are empty.
  Status VerifyClient() const;
  // The minimum balance, maximum price and minimum fee must each parse as one amount.
  Status VerifyServer() const;
  void SetVeskNode(relay::Node node) { veskNode = std::move(node); }

 private:
  friend Result<std::unique_ptr<Karvel>> NewKarvel(config::Opts opts);
  // The settings records of the overlay client, wallet, tunnel and proxy core, from the merged copy.
  Status buildSettings();

  awaitable<Status> runClient(Executor ex);
  awaitable<Status> runServer(Executor ex);
  awaitable<Result<admin::Client*>> getAdminClient();
  awaitable<Result<admin::GetInfoJSON>> getRemoteInfo(std::string remoteAdminAddr);
  // Starts a long-running part whose end (with its result) ends the mode.
  void startPart(awaitable<Status> part, std::string name);
  // Starts the proxy core and every tunnel, each as a part of its own.
  void startSSAndTunnel();
  // Starts the proxy core and the tunnels, then waits for a termination signal (no error) or for
  // the first part to end (its result).
  awaitable<Status> waitForEnd(Executor ex);
  // Closes whatever the mode started, in order, and waits a bounded time for the parts to end.
  awaitable<void> closeParts();
  Status runMode(bool client);
  // With the I/O threads stopped: lets go of the parts.
  void releaseParts(Runtime& rt);

  std::shared_ptr<admin::Admin> admin_;
  // While a mode runs: its I/O threads, where the parts report their ends, and how many there are.
  Runtime* rt_ = nullptr;
  std::shared_ptr<Channel<PartEnd>> ends_;
  int partsRunning_ = 0;
  bool partEnded_ = false;
  CancelFunc stopProxy_;
  CancelFunc stopRotation_;
  std::unique_ptr<arch::TunBridge> bridge_;
  arch::TunRoutes routes_;
};

// Steps after parsing: platform defaults, mode check, file load and merge, log file, identity,
// print-and-exit switches, in relay mode the price fetched when --vesk-max-price is a URL,
// settings records. The mode check and the switches end the process.
Result<std::unique_ptr<Karvel>> NewKarvel(config::Opts opts);
// How long NewKarvel waits for a price URL's answer (10 s); for tests.
void SetRemotePriceTimeoutForTest(std::chrono::milliseconds timeout);

// The whole program: parse, version, NewKarvel, then the chosen mode. Returns the exit status.
int Main(int argc, char** argv);

// Pieces of client start-up that need no network, apart for tests.
namespace detail {

struct RouteNote {
  std::vector<std::string> routes;   // "a.b.c.d/32", in order
  std::vector<std::string> skipped;  // local IPs equal to the TUN address or gateway
};
// The VPN routes from the servers' answers: every IPv4 "localIP" of each answer, in order, as a /32
// route, except the TUN address and gateway.
RouteNote RoutesFromInfos(const std::vector<admin::GetInfoJSON>& infos, const std::string& tunAddr,
                          const std::string& tunGateway);

// Each route as a CIDR block in its canonical text form (network address, "/", prefix length);
// "parse CIDR %s error: %v" for the first that is no CIDR block.
Result<std::vector<std::string>> ParseRoutes(const std::vector<std::string>& routes);

// Adds to targets every IPv4 "localIP" of info, mapped to entry (a later call overwrites).
void MapLocalIPs(const admin::GetInfoJSON& info, const std::string& entry,
                 std::map<std::string, std::string>& targets);

// The IP text and port the TUN handlers dial for the local proxy address; an unspecified host
// means the loopback address. "invalid proxy server address: %v" when it does not resolve.
struct ProxyAddr {
  std::string ip;
  uint16_t port = 0;
};
Result<ProxyAddr> ResolveProxyAddr(const std::string& localSocksAddr);

// Each item split at every comma and each piece trimmed of surrounding white space, in order.
std::vector<std::string> SplitItems(const std::vector<std::string>& items);

// The relay-session record from the merged copy: prices, fees, the two relay filters, service
// name, geolocation and measurement settings, minimum balance and the session window size; every
// other field stays empty for the relay-session defaults.
std::shared_ptr<relaysession::Config> VeskSessionConfigFrom(const config::Config& opts);

// The relay-mode balance check at server start: whether relay mode stays on. With a minimum above
// zero the wallet's balance is asked; a failed query leaves relay mode on ("Fetch balance error:"),
// a balance below the minimum switches it off with its log line. An unparsable minimum or a wallet
// that can't be made is the error.
awaitable<Result<bool>> VeskBalanceCheck(const client::Account& account, const client::WalletConfig* walletConfig,
                                         const std::string& minBalance);

}  // namespace detail

}  // namespace karvel::bin
