#pragma once
// A local world for relay and relay-session tests: a ledger with a seed server, one overlay node for the
// endpoint's multi-client, and local relay nodes on their own loopback addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "client/account.h"
#include "client/wallet.h"
#include "relay/common.h"
#include "relay/udp_conn.h"
#include "testing/localnet/rpc_server.h"
#include "testing/localnode/local_node.h"
#include "testing/localrelay/local_relay.h"

namespace karvel::relay::testutil {

inline std::shared_ptr<client::Wallet> NewWallet(std::vector<std::string> seeds = {}) {
  auto acct = client::NewAccount({});
  EXPECT_TRUE(acct);
  client::WalletConfig wc;
  wc.ScryptConfig.N = 1024;
  if (!seeds.empty()) wc.SeedRPCServerAddr = client::StringArray(seeds);
  auto w = client::NewWallet(*acct, &wc);
  EXPECT_TRUE(w);
  return *w;
}

struct LocalWorld {
  Runtime rt{4};
  std::unique_ptr<localnet::LocalNet> net;
  std::unique_ptr<localnode::LocalOverlay> overlay;
  std::vector<std::shared_ptr<localrelay::Relay>> relays;
  std::filesystem::path dir;

  LocalWorld() {
    auto n = localnet::LocalNet::Start(1);
    EXPECT_TRUE(n);
    net = std::move(*n);
    auto ov = localnode::LocalOverlay::Start(rt.GetExecutor(), 1);
    EXPECT_TRUE(ov);
    overlay = std::move(*ov);
    auto info = overlay->node(0).Info();
    net->AddNode(localnet::NodeAddr{info.addr, info.rpcAddr, info.pubkey, info.id});
    static int made = 0;
    dir = std::filesystem::temp_directory_path() /
          ("relay-world-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directories(dir);
  }
  ~LocalWorld() {
    for (auto& r : relays) rt.RunBlocking(r->Close());
    overlay->Close();
    net->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A relay on 127.0.0.<host>, so that relays differ by IP as the measurement files key them.
  std::shared_ptr<localrelay::Relay> AddRelay(int host, localrelay::RelayOptions o = {}) {
    o.host = "127.0.0." + std::to_string(host);
    auto r = localrelay::Relay::Start(rt.GetExecutor(), net->ledger(), o);
    EXPECT_TRUE(r) << r.error().Message();
    relays.push_back(*r);
    return *r;
  }

  std::shared_ptr<Common> NewEndpoint(CommonSettings st, ServiceInfo info = {}, Service svc = {.Name = "reverse"},
                                      std::shared_ptr<client::Wallet> wallet = nullptr) {
    if (!wallet) wallet = NewWallet(net->SeedURLs());
    if (info.MaxPrice.empty()) info.MaxPrice = "1";
    auto c = rt.RunBlocking(NewCommon(svc, info, wallet, nullptr, net->SeedURLs(), 5, true, std::move(st)));
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
};

// Local services behind an exit: a TCP echo, and a UDP echo that prefixes "re:".
inline awaitable<void> EchoConn(std::shared_ptr<Conn> c) {
  co_await copyBuffer(*c, *c, nullptr);
  c->Close();
}

inline awaitable<void> EchoTCP(std::shared_ptr<TcpListener> ln) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    Spawn(ex, EchoConn(*c));
  }
}

// Answers each datagram with "re:" and the datagram.
inline awaitable<void> EchoUDP(std::shared_ptr<SystemUDPConn> s) {
  Bytes buf(65536);
  for (;;) {
    auto r = co_await s->ReadFromUDP(MutSpan(buf.data() + 3, buf.size() - 3));
    if (!r) co_return;
    buf[0] = 'r', buf[1] = 'e', buf[2] = ':';
    co_await s->WriteMsgUDP(ByteSpan(buf.data(), r->n + 3), {}, r->from);
  }
}

}  // namespace karvel::relay::testutil
