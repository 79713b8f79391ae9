// The parts of client and server start-up that need no network: settings records, the amount
// checks, VPN routes from server answers, the target-to-entry map and the local proxy address.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bin/karvel.h"

namespace karvel::bin {
namespace {

namespace fs = std::filesystem;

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

  for (std::string bad : {"10.0.0.1", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/1x", "host/8",
                          "/8", "::1/129", "fe80::1%eth0/64", ""}) {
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
  for (std::string bad : {"127.0.0.1", "127.0.0.1:http-nope", "no.such.host.invalid:1080"}) {
    auto r = detail::ResolveProxyAddr(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().rfind("invalid proxy server address: ", 0), 0u) << r.error().Message();
  }
}

TEST(Verify, ServerAmountsMustEachBeOneAmount) {
  struct Case {
    std::string minBalance, maxPrice, minFee;
    std::string error;  // prefix; empty: passes
  };
  const std::vector<Case> cases = {
      {"0.01", "0.01", "0.00001", ""},
      {"0", "12", "0", ""},
      {"x", "0.01,0.02", "y", "parse VeskMinBalance error: "},
      {"0.01", "0.01,0.02", "y", "parse VeskMaxPrice error: "},
      {"0.01", "0.01", "0.000000001", "parse VeskMinFee error: "},
  };
  for (const auto& c : cases) {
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

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "karvel-modes-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& text) {
    std::string path = dir_ + "/config.json";
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(Settings, RecordsFromTheMergedCopy) {
  auto opts = config::NewOpts();
  opts.Client = true;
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
  EXPECT_EQ(t.ClientConfig, K.clientConfig);
  EXPECT_EQ(t.WalletConfig, K.walletConfig);
  ASSERT_TRUE(t.DialConfig);
  EXPECT_EQ(t.DialConfig->DialTimeout, 1500);
  EXPECT_FALSE(t.DialConfig->SessionConfig);
  EXPECT_EQ(t.NumSubClients, 0) << "left to the tunnel's default";
  EXPECT_TRUE(t.Verbose);
  EXPECT_FALSE(t.UDP);
  EXPECT_EQ(t.UDPIdleTime, 9);
  EXPECT_FALSE(t.VeskSessionConfig);

  const auto& s = K.ssConfig;
  EXPECT_TRUE(s.TCP);
  EXPECT_EQ(s.Cipher, "chacha20-ietf-poly1305");
  EXPECT_EQ(s.Password, "pw");
  EXPECT_TRUE(s.Verbose);
  EXPECT_FALSE(s.UDP);
  EXPECT_EQ(s.UDPTimeout, std::chrono::hours(720));
  EXPECT_TRUE(s.TargetToClient.empty());
  EXPECT_FALSE(s.UDPSocks);
  EXPECT_TRUE(s.Client.empty() && s.Server.empty() && s.Socks.empty() && s.DefaultClient.empty());
}

TEST_F(Settings, NoSeedListNoWindowAndUdpSocksOnlyForAClient) {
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

}  // namespace
}  // namespace karvel::bin
