// The parts of client and server start-up that need no overlay: settings records, the amount
// checks, VPN routes from server answers, the target-to-entry map, the local proxy address, and
// in relay mode the price URL (against a local web server) and the balance check (against the
// local ledger).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <mutex>

#include <gtest/gtest.h>

#include "app/bin/karvel.h"
#include "app/util/price_server_test.h"
#include "base/log.h"
#include "base/runtime.h"
#include "chain/vault/account.h"
#include "client/account.h"
#include "testing/localnet/rpc_server.h"

namespace karvel::bin {
namespace {

namespace fs = std::filesystem;

// Fills in just the two fields the route and entry tests read. Both arguments are taken by value
// and moved in, so callers can pass braced lists.
admin::GetInfoJSON Info(std::string addr, std::vector<std::string> ipv4) {
  admin::GetInfoJSON info;
  info.addr = std::move(addr);
  info.localIP.ipv4 = std::move(ipv4);
  return info;
}

TEST(ClientRoutes, OneRoutePerServerAddressInOrderWithoutTunAddresses) {
  auto note = detail::RoutesFromInfos(
      {Info("a", {"192.168.7.10", "10.0.86.2"}), Info("b", {"172.20.0.5", "10.0.86.1", "192.168.7.11"})},
      "10.0.86.2", "10.0.86.1");
  EXPECT_EQ(note.routes, (std::vector<std::string>{"192.168.7.10/32", "172.20.0.5/32", "192.168.7.11/32"}));
  EXPECT_EQ(note.skipped, (std::vector<std::string>{"10.0.86.2", "10.0.86.1"}));
  EXPECT_TRUE(detail::RoutesFromInfos({}, "10.0.86.2", "10.0.86.1").routes.empty());
}

TEST(ClientRoutes, ParseRoutesGivesCanonicalBlocksOrTheFirstError) {
  auto ok = detail::ParseRoutes({"10.1.2.3/16", "1.2.3.4/32", "0.0.0.0/0", "fe80::1234/64", "::ffff:10.9.8.7/120"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"10.1.0.0/16", "1.2.3.4/32", "0.0.0.0/0", "fe80::/64", "10.9.8.0/24"}));

  // Covers a missing, empty, negative, non-numeric or too long prefix (33 of 32 bits, 129 of 128),
  // a host name, a missing address, an IPv6 zone and the empty string.
  for (std::string bad : {"10.0.0.1", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/1x", "host/8",
                          "/8", "::1/129", "fe80::1%eth0/64", ""}) {
    // A valid block comes first, so one bad entry has to fail the whole list and the error has to
    // name that entry, not the good one.
    auto r = detail::ParseRoutes({"10.0.0.0/8", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "parse CIDR " + bad + " error: invalid CIDR address: " + bad);
  }
}

TEST(ClientEntries, LocalIPsMapToTheirServersEntryLaterOverwrites) {
  std::map<std::string, std::string> targets;
  detail::MapLocalIPs(Info("a", {"192.168.1.2", "10.0.0.1", "fe80::1"}), "127.0.0.1:4001", targets);
  detail::MapLocalIPs(Info("b", {"10.0.0.1", "172.16.0.9"}), "127.0.0.1:4002", targets);
  EXPECT_EQ(targets, (std::map<std::string, std::string>{{"192.168.1.2", "127.0.0.1:4001"},
                                                         {"10.0.0.1", "127.0.0.1:4002"},
                                                         {"172.16.0.9", "127.0.0.1:4002"}}));
}

TEST(ClientEntries, ProxyAddressForTheTunHandlers) {
  struct Case {
    std::string text;
    std::string ip;
    uint16_t port;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:1080", "127.0.0.1", 1080},
                                         {":1081", "127.0.0.1", 1081},
                                         {"0.0.0.0:1082", "127.0.0.1", 1082},
                                         {"[::1]:1083", "::1", 1083},
                                         {"localhost:1084", "127.0.0.1", 1084}}) {
    auto r = detail::ResolveProxyAddr(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->ip, c.ip) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
  }
  // No port, a port that is neither a number nor a known service, and a name under .invalid, a
  // top-level domain reserved so that it does not resolve.
  for (std::string bad : {"127.0.0.1", "127.0.0.1:http-nope", "no.such.host.invalid:1080"}) {
    auto r = detail::ResolveProxyAddr(bad);
    ASSERT_FALSE(r) << bad;
    // `rfind(prefix, 0)` can match at position 0 alone, so comparing with 0 is a "starts with"
    // test. The remaining text varies with the resolver and is not pinned down.
    EXPECT_EQ(r.error().Message().rfind("invalid proxy server address: ", 0), 0u) << r.error().Message();
  }
}

TEST(Verify, ServerAmountsMustEachBeOneAmount) {
  struct Case {
    std::string minBalance, maxPrice, minFee;
    std::string error;  // prefix; empty: passes
  };
  // The failing rows also fix the order of the checks: balance, then price, then fee. Row three
  // has three bad values and reports the balance; row four has a good balance and reports the
  // price. In the last row the fee has nine decimals, which the parser rejects.
  const std::vector<Case> cases = {
      {"0.01", "0.01", "0.00001", ""},
      {"0", "12", "0", ""},
      {"x", "0.01,0.02", "y", "parse VeskMinBalance error: "},
      {"0.01", "0.01,0.02", "y", "parse VeskMaxPrice error: "},
      {"0.01", "0.01", "0.000000001", "parse VeskMinFee error: "},
  };
  for (const auto& c : cases) {
    // Built directly instead of through NewKarvel, so no settings file is read and VerifyServer
    // sees exactly the three strings set here.
    Karvel k;
    k.opts = config::NewOpts();
    k.opts.VeskMinBalance = c.minBalance;
    k.opts.VeskMaxPrice = c.maxPrice;
    k.opts.VeskMinFee = c.minFee;
    auto st = k.VerifyServer();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.minBalance << " " << c.maxPrice << " " << c.minFee;
      EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
      EXPECT_GT(st.error().Message().size(), c.error.size()) << "the parser's error follows";
    }
  }
}

// Either address list is enough alone. The administrator list is cleared before the tunnel address
// is set, so the last check can't pass because of the earlier value.
TEST(Verify, ClientNeedsAnAdministratorOrTunnelAddress) {
  Karvel k;
  k.opts = config::NewOpts();
  auto st = k.VerifyClient();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "remoteAdminAddr and remoteTunnelAddr are both empty");
  k.opts.RemoteAdminAddr = {"Karvel.x.abc"};
  EXPECT_TRUE(k.VerifyClient());
  k.opts.RemoteAdminAddr.clear();
  k.opts.RemoteTunnelAddr = {"x.abc"};
  EXPECT_TRUE(k.VerifyClient());
}

// Gives each test its own temporary directory, removed with its contents afterwards. `File` writes
// to one fixed name, so a second call in the same test replaces the earlier settings.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable string.
    // `dir_` keeps its own copy, as `tmpl` ends with this function.
    std::string tmpl = (fs::temp_directory_path() / "karvel-modes-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& text) {
    std::string path = dir_ + "/config.json";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(Settings, RecordsFromTheMergedCopy) {
  auto opts = config::NewOpts();
  opts.Client = true;
  // Values from the file and from the options set in code must both show up in the records: the
  // accept list and password come from here, the rest from `opts`. A null list must not make
  // loading fail.
  opts.ConfigFile = File(R"({"acceptAddrs": ["^abc", "def$"], "adminAddrs": null, "password": "pw"})");
  opts.SeedRPCServerAddr = {"http://127.0.0.1:1", "http://127.0.0.1:2"};
  opts.SessionWindowSize = 65536;
  opts.DialTimeout = 1500;
  opts.Verbose = true;
  opts.UDPIdleTime = 9;
  auto k = NewKarvel(opts);
  ASSERT_TRUE(k) << k.error().Message();
  const Karvel& K = **k;

  ASSERT_TRUE(K.clientConfig);
  EXPECT_EQ(K.clientConfig->SeedRPCServerAddr.Elems(), opts.SeedRPCServerAddr);
  EXPECT_EQ(K.clientConfig->SessionConfig.SessionWindowSize, 65536);
  EXPECT_EQ(K.clientConfig->SessionConfig.MTU, 0) << "only the window size is set";
  EXPECT_EQ(K.clientConfig->ConnectRetries, 0);
  ASSERT_TRUE(K.walletConfig);
  EXPECT_EQ(K.walletConfig->SeedRPCServerAddr.Elems(), opts.SeedRPCServerAddr);

  const auto& t = K.tunnelConfig;
  ASSERT_TRUE(t.AcceptAddrs);
  EXPECT_EQ(t.AcceptAddrs->Elems(), (std::vector<std::string>{"^abc", "def$"}));
  // The tunnel has to carry the same client and wallet settings as the top-level records checked
  // above.
  EXPECT_EQ(t.ClientConfig, K.clientConfig);
  EXPECT_EQ(t.WalletConfig, K.walletConfig);
  ASSERT_TRUE(t.DialConfig);
  EXPECT_EQ(t.DialConfig->DialTimeout, 1500);
  // The window size goes into the client's session settings and is not repeated in the dial
  // settings.
  EXPECT_FALSE(t.DialConfig->SessionConfig);
  EXPECT_EQ(t.NumSubClients, 0) << "left to the tunnel's default";
  EXPECT_TRUE(t.Verbose);
  EXPECT_FALSE(t.UDP);
  // The idle time is passed on even though UDP is off.
  EXPECT_EQ(t.UDPIdleTime, 9);
  EXPECT_FALSE(t.VeskSessionConfig);

  const auto& s = K.ssConfig;
  EXPECT_TRUE(s.TCP);
  EXPECT_EQ(s.Cipher, "chacha20-ietf-poly1305");
  EXPECT_EQ(s.Password, "pw");
  EXPECT_TRUE(s.Verbose);
  EXPECT_FALSE(s.UDP);
  // 720 hours is 30 days. The UDPIdleTime of 9 set above goes to the tunnel record and does not
  // change this timeout.
  EXPECT_EQ(s.UDPTimeout, std::chrono::hours(720));
  EXPECT_TRUE(s.TargetToClient.empty());
  EXPECT_FALSE(s.UDPSocks);
  // Addresses and the target map are still empty after NewKarvel; building the records does not
  // fill them.
  EXPECT_TRUE(s.Client.empty() && s.Server.empty() && s.Socks.empty() && s.DefaultClient.empty());
}

TEST_F(Settings, NoSeedListNoWindowAndUdpSocksOnlyForAClient) {
  // UDP is on in both rounds, so the client flag alone decides the value of UDPSocks.
  for (bool client : {true, false}) {
    auto opts = config::NewOpts();
    opts.Client = client;
    opts.Server = !client;
    opts.UDP = true;
    // A missing list admits nobody, as an empty one does: the tunnel never gets "no list".
    opts.ConfigFile = File(R"({"acceptAddrs": null})");
    auto k = NewKarvel(opts);
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_TRUE((*k)->clientConfig->SeedRPCServerAddr.Empty());
    EXPECT_TRUE((*k)->walletConfig->SeedRPCServerAddr.Empty());
    EXPECT_EQ((*k)->clientConfig->SessionConfig.SessionWindowSize, 0);
    ASSERT_TRUE((*k)->tunnelConfig.AcceptAddrs);
    EXPECT_TRUE((*k)->tunnelConfig.AcceptAddrs->Empty());
    EXPECT_TRUE((*k)->tunnelConfig.UDP);
    EXPECT_TRUE((*k)->ssConfig.UDP);
    EXPECT_EQ((*k)->ssConfig.UDPSocks, client);
  }
}

// Log lines, for the duration of one test.
class Logged {
 public:
  // The sink captures `this`, so the object must stay in place while installed, and the destructor
  // removes the sink before the lines go away. Keep one instance alive at a time, as the tests
  // here do.
  Logged() {
    log::SetSink([this](std::string_view line) {
      // Lines may be logged from another thread while the test reads them, so the readers below
      // take the same lock.
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Logged() { log::SetSink(nullptr); }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  int Count(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Joined without a separator because the lines carry their own newline. Used as the failure
  // message of the count checks.
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Empty pieces are kept: "a,,b" gives three items and an empty string gives one empty item, while
// an empty list gives none.
TEST(VeskSettings, FilterItemsSplitAtCommasAndTrimmed) {
  EXPECT_EQ(detail::SplitItems({"US, CA", " DE ", "a,,b", ""}),
            (std::vector<std::string>{"US", "CA", "DE", "a", "", "b", ""}));
  EXPECT_TRUE(detail::SplitItems({}).empty());
}

TEST_F(Settings, VeskSessionRecordFromTheOptions) {
  auto opts = config::NewOpts();
  opts.Server = true;
  opts.Vesk = true;
  opts.ConfigFile = File("{}");
  // A price of two parts is accepted here even in server mode, because NewKarvel does not run the
  // single-amount check; VerifyServer does.
  opts.VeskMaxPrice = "0.02,0.03";
  opts.VeskMinFee = "0.0001";
  opts.VeskFeeRatio = 0.25;
  opts.VeskMinBalance = "1.5";
  opts.VeskCountry = {"US, CA", "DE"};
  opts.VeskAllowIp = {"1.2.3.4 ,5.6.7.0/24"};
  opts.VeskDisallowIp = {"9.9.9.9"};
  opts.VeskAllowVyxAddr = {"relay.a, relay.b"};
  opts.VeskDisallowVyxAddr = {" relay.c"};
  // The option says "disable" and the record says "download", so the value is inverted on the way.
  // The bandwidth switch works the same way, and both directions are tested below.
  opts.VeskDisableDownloadGeoDB = true;
  opts.VeskGeoDBPath = "/geo";
  opts.VeskMeasureStoragePath = "/measure";
  opts.VeskMeasureBandwidthBytes = 4096;
  opts.SessionWindowSize = 65536;
  auto k = NewKarvel(opts);
  ASSERT_TRUE(k) << k.error().Message();
  const auto& v = (*k)->tunnelConfig.VeskSessionConfig;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->VeskMaxPrice, "0.02,0.03");
  EXPECT_EQ(v->VeskMinTrickletFee, "0.0001");
  EXPECT_EQ(v->VeskTrickletFeeRatio, 0.25);
  EXPECT_EQ(v->VeskMinBalance, "1.5");
  EXPECT_EQ(v->VeskServiceName, "") << "empty: the relay-session default applies";
  EXPECT_FALSE(v->VeskDownloadGeoDB);
  EXPECT_EQ(v->VeskGeoDBPath, "/geo");
  EXPECT_TRUE(v->VeskMeasureBandwidth);
  EXPECT_EQ(v->VeskMeasureStoragePath, "/measure");
  EXPECT_EQ(v->VeskMeasurementBytesDownLink, 4096);

  ASSERT_TRUE(v->VeskIPFilter);
  std::vector<std::string> allow, deny;
  for (auto& l : v->VeskIPFilter->Allow) allow.push_back(l.CountryCode + "|" + l.IP + "|" + l.Country + l.City);
  for (auto& l : v->VeskIPFilter->Disallow) deny.push_back(l.CountryCode + "|" + l.IP + "|" + l.Country + l.City);
  EXPECT_EQ(allow, (std::vector<std::string>{"US||", "CA||", "DE||", "|1.2.3.4|", "|5.6.7.0/24|"}));
  EXPECT_EQ(deny, (std::vector<std::string>{"|9.9.9.9|"}));
  ASSERT_TRUE(v->VeskVyxFilter);
  std::vector<std::string> vallow, vdeny;
  for (auto& c : v->VeskVyxFilter->Allow) vallow.push_back(c.Address + "|" + c.Metadata);
  for (auto& c : v->VeskVyxFilter->Disallow) vdeny.push_back(c.Address + "|" + c.Metadata);
  EXPECT_EQ(vallow, (std::vector<std::string>{"relay.a|", "relay.b|"}));
  EXPECT_EQ(vdeny, (std::vector<std::string>{"relay.c|"}));

  ASSERT_TRUE(v->SessionConfig);
  EXPECT_EQ(v->SessionConfig->SessionWindowSize, 65536);
  EXPECT_EQ(v->SessionConfig->MTU, 0) << "only the window size is set";
  // Left for the relay-session defaults.
  EXPECT_EQ(v->NumVeskListeners, 0);
  EXPECT_EQ(v->VeskDialTimeout, 0);
  EXPECT_TRUE(v->VeskSubscriptionPrefix.empty());
  EXPECT_TRUE(v->VeskTrickletFee.empty());
  EXPECT_EQ(v->ReconnectRetries, 0);

  // The other way round for the two switches, a service name, no window size.
  opts.VeskDisableDownloadGeoDB = false;
  opts.VeskDisableMeasureBandwidth = true;
  opts.VeskServiceName = "mine";
  opts.SessionWindowSize = 0;
  auto k2 = NewKarvel(opts);
  ASSERT_TRUE(k2) << k2.error().Message();
  const auto& v2 = (*k2)->tunnelConfig.VeskSessionConfig;
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->VeskDownloadGeoDB);
  EXPECT_FALSE(v2->VeskMeasureBandwidth);
  EXPECT_EQ(v2->VeskServiceName, "mine");
  // With a window size of zero the session settings stay unset, instead of being present with a
  // zero in them.
  EXPECT_FALSE(v2->SessionConfig);
}

TEST_F(Settings, VeskMaxPriceFromAUrl) {
  karvel::testing::PriceServer server;
  // Shortened so that the hanging URL costs one second. The setting outlives this test, so it is
  // put back to ten seconds after the loop.
  SetRemotePriceTimeoutForTest(std::chrono::seconds(1));
  // `price` is the value expected after start-up. A failed fetch is not fatal: it logs an error
  // and ends with 0.01. The /notfound row counts as a successful fetch, so its 0.03 is taken and
  // no error is logged.
  struct Case {
    std::string url;
    std::string price;
    bool fetchError;
  } cases[] = {
      {server.URL("/price"), "0.02", false},
      {server.URL("/notfound"), "0.03", false},
      {server.URL("/two"), "0.01,0.02", false},
      {server.URL("/html"), "0.01", true},
      {server.HangingURL(), "0.01", true},
      {"http://127.0.0.1:1/price", "0.01", true},
  };
  for (const auto& c : cases) {
    // Created inside the loop, so the counts below start from zero for each case.
    Logged logged;
    auto opts = config::NewOpts();
    opts.Client = true;
    opts.Vesk = true;
    opts.ConfigFile = File("{}");
    opts.VeskMaxPrice = c.url;
    auto k = NewKarvel(opts);
    ASSERT_TRUE(k) << k.error().Message();
    // The fetched price replaces the URL in the options as well as in the session record, since
    // VerifyServer reads it from the options later.
    EXPECT_EQ((*k)->opts.VeskMaxPrice, c.price) << c.url;
    ASSERT_TRUE((*k)->tunnelConfig.VeskSessionConfig);
    EXPECT_EQ((*k)->tunnelConfig.VeskSessionConfig->VeskMaxPrice, c.price) << c.url;
    EXPECT_EQ(logged.Count("Get remote price error: "), c.fetchError ? 1 : 0) << c.url << "\n" << logged.All();
    // The newline closes the match. Without it, an expected "0.01" would also be found in a line
    // that ends in "0.01,0.02".
    EXPECT_EQ(logged.Count("Set dynamic price to " + c.price + "\n"), 1) << c.url << "\n" << logged.All();
  }
  SetRemotePriceTimeoutForTest(std::chrono::seconds(10));

  // In server mode a price of two parts is no single amount.
  auto opts = config::NewOpts();
  opts.Server = true;
  opts.Vesk = true;
  opts.ConfigFile = File("{}");
  opts.VeskMaxPrice = server.URL("/two");
  auto k = NewKarvel(opts);
  ASSERT_TRUE(k) << k.error().Message();
  // Start-up itself accepted the two-part price. The refusal comes from this separate call, made
  // after the URL has been replaced by its content.
  auto st = (*k)->VerifyServer();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("parse VeskMaxPrice error: ", 0), 0u) << st.error().Message();

  // Without relay mode nothing is fetched.
  Logged logged;
  opts.Vesk = false;
  auto plain = NewKarvel(opts);
  ASSERT_TRUE(plain) << plain.error().Message();
  // The URL stays in the options as plain text, and the log shows no attempt to set a price.
  EXPECT_EQ((*plain)->opts.VeskMaxPrice, server.URL("/two"));
  EXPECT_EQ(logged.Count("dynamic price"), 0);
}

// Runs the balance check against a local network of one node with a newly made account. The wallet
// settings point at that node, so its request counter sees the queries made by the check.
class VeskBalance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = localnet::LocalNet::Start(1);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use `net_` without
    // checking it.
    ASSERT_TRUE(net) << net.error().Message();
    net_ = std::move(*net);
    auto a = chain::vault::NewAccount();
    ASSERT_TRUE(a);
    account_ = client::Account(*a);
    walletAddr_ = a->ProgramHash.ToAddress();
    walletConfig_.SeedRPCServerAddr = client::StringArray(net_->SeedURLs());
  }
  // Blocks until the check has finished, so the pointer to `walletConfig_` stays valid throughout.
  // An error result means the check could not be made; otherwise the bool says whether relay mode
  // stays on.
  Result<bool> Check(const std::string& minBalance) {
    return rt_.RunBlocking(detail::VeskBalanceCheck(account_, &walletConfig_, minBalance));
  }
  // The count runs from the start of the test and is not reset between checks.
  int BalanceQueries() { return net_->seed(0).Requests("getbalancebyaddr"); }

  // Declared first and therefore destroyed last, after the network and the account.
  Runtime rt_{2};
  std::unique_ptr<localnet::LocalNet> net_;
  client::Account account_;
  std::string walletAddr_;
  client::WalletConfig walletConfig_;
};

TEST_F(VeskBalance, ShortWalletSwitchesRelayModeOff) {
  Logged logged;
  // 0.5 is below the minimum of 1, so the answer is false without being an error. The log line
  // prints the balance with eight decimals but the minimum as it was given.
  net_->ledger()->SetBalance(walletAddr_, "0.5");
  auto on = Check("1");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_FALSE(*on);
  EXPECT_EQ(logged.Count("Wallet balance 0.50000000 is less than minimal balance to enable vesk 1, vesk will not be "
                         "enabled"),
            1)
      << logged.All();

  net_->ledger()->SetBalance(walletAddr_, "2");
  on = Check("1");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(*on);
  on = Check("2");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(*on) << "a balance equal to the minimum is enough";
  // One query for each of the three checks. The balance is not remembered, which is why the change
  // from 0.5 to 2 took effect.
  EXPECT_EQ(BalanceQueries(), 3);
}

TEST_F(VeskBalance, NoMinimumAsksNothingAndAFailedQueryKeepsRelayMode) {
  // A minimum of zero is met by any balance, so the answer is given without contacting the node.
  auto on = Check("0");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(*on);
  EXPECT_EQ(BalanceQueries(), 0);

  Logged logged;
  // The node now answers balance requests with an error. Relay mode must stay on and one line must
  // be logged, so an unreachable ledger does not switch it off.
  net_->seed(0).SetFault("getbalancebyaddr", localnet::Fault{.errorCode = -32000, .errorMessage = "ledger down"});
  on = Check("0.01");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(*on);
  EXPECT_EQ(logged.Count("Fetch balance error: "), 1) << logged.All();

  // A minimum that is not an amount gives an error result, unlike the failed query above, which
  // still gave true.
  auto bad = Check("x1");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace karvel::bin
