// karvel-localnet: a local stand-in for the overlay on loopback (or on the one address given by
// --host, for set-ups across network namespaces). It starts seed JSON-RPC servers
// and overlay nodes (each with its own JSON-RPC server), prints their addresses, one per line:
//   seed <url>
//   node <ws host:port> <rpc host:port> <pubkey hex>
//   relay <tcp host:port> <udp host:port> <overlay address> <price>
//   ready
// and serves until it gets SIGINT or SIGTERM (or its standard input ends, with --stdin). SIGUSR1
// closes every client connection of every node (the clients reconnect) and prints "dropped".
// SIGUSR2 kills the first relay still alive (its connections reset, its ports closed) and prints
// "relay killed" and its TCP address.
// --fund ADDRESS=AMOUNT (repeatable) gives a wallet address a starting balance, so that payments
// and chain-writing transactions have money to spend.
// --relays N starts N relay nodes that advertise themselves on the ledger under "vesk_v1.reverse",
// open public ports for the exits that connect to them and claim the exits' payments on the
// ledger; --relay-price gives one price for all of them, or one per relay in order.
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "chain/common/fixed64.h"
#include "chain/common/uint160.h"
#include "relay/wire.h"
#include "testing/localnet/rpc_server.h"
#include "testing/localrelay/local_relay.h"
#include "testing/localnode/local_node.h"

using namespace karvel;

int main(int argc, char** argv) {
  CLI::App app{"Local overlay nodes and seed servers on loopback"};
  int nodes = 3, seeds = 1, threads = 0;
  uint16_t seedPort = 0, nodePortBase = 0;
  uint32_t holdSeconds = 3600;
  bool noReceipts = false, noVerify = false, noNodeRpc = false, watchStdin = false, reorder = false;
  double dropRate = 0, duplicateRate = 0;
  int delayMs = 0;
  std::string host = "127.0.0.1";
  std::vector<std::string> funds;
  int relays = 0;
  std::vector<std::string> relayPrices;
  app.add_option("--nodes", nodes, "number of overlay nodes")->check(CLI::Range(1, 256));
  app.add_option("--seeds", seeds, "number of seed JSON-RPC servers")->check(CLI::Range(1, 16));
  app.add_option("--threads", threads, "I/O threads (0: one per core)");
  app.add_option("--host", host, "IP address every seed server and node listens on and reports")
      ->capture_default_str();
  app.add_option("--seed-port", seedPort, "port of the first seed server (0: any free port)");
  app.add_option("--node-port", nodePortBase, "WebSocket port of the first node, the others follow (0: any)");
  app.add_option("--hold-seconds", holdSeconds, "longest time a message waits for an offline receiver");
  app.add_flag("--no-receipts", noReceipts, "do not ask receivers for receipts");
  app.add_flag("--no-verify", noVerify, "do not check routing signatures");
  app.add_flag("--no-node-rpc", noNodeRpc, "give the nodes no JSON-RPC server of their own");
  app.add_option("--drop-rate", dropRate, "probability of dropping a routed message")->check(CLI::Range(0.0, 1.0));
  app.add_option("--duplicate-rate", duplicateRate, "probability of delivering a message twice")
      ->check(CLI::Range(0.0, 1.0));
  app.add_flag("--reorder", reorder, "swap each routed message with the next one to the same receiver");
  app.add_option("--delay-ms", delayMs, "delay of every routed message")->check(CLI::Range(0, 600000));
  app.add_flag("--stdin", watchStdin, "stop when standard input ends");
  app.add_option("--fund", funds, "ADDRESS=AMOUNT: starting balance of a wallet address (repeatable)");
  app.add_option("--relays", relays, "number of relay nodes")->check(CLI::Range(0, 64));
  app.add_option("--relay-price", relayPrices,
                 "price of the relays (one or two amounts per MiB, comma-separated): once for all, or once per relay");
  CLI11_PARSE(app, argc, argv);

  if (!relayPrices.empty() && relayPrices.size() != 1 && static_cast<int>(relayPrices.size()) != relays) {
    std::cerr << "--relay-price: give one price, or one per relay (" << relays << ")\n";
    return 2;
  }
  for (const auto& p : relayPrices) {
    if (auto v = relay::ParsePrice(p); !v) {
      std::cerr << "--relay-price " << p << ": " << v.error().Message() << "\n";
      return 2;
    }
  }

  std::vector<std::pair<std::string, std::string>> balances;
  for (const auto& f : funds) {
    auto eq = f.find('=');
    std::string addr = f.substr(0, eq), amount = eq == std::string::npos ? "" : f.substr(eq + 1);
    if (auto h = chain::common::ToScriptHash(addr); !h) {
      std::cerr << "--fund " << f << ": " << h.error().Message() << "\n";
      return 2;
    }
    auto v = chain::common::StringToFixed64(amount);
    if (!v || v->GetData() < 0) {
      std::cerr << "--fund " << f << ": " << (v ? "negative amount" : v.error().Message()) << "\n";
      return 2;
    }
    balances.emplace_back(addr, v->String());
  }

  // Block the stop signals before any thread starts, so only the waiting thread takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Runtime rt(threads);
  auto net = localnet::LocalNet::Start(0);
  if (!net) log::Fatalf("local net: {}", net.error().Message());
  for (const auto& [addr, amount] : balances) (*net)->ledger()->SetBalance(addr, amount);
  std::vector<std::unique_ptr<localnet::RpcServer>> seedServers;
  for (int i = 0; i < seeds; i++) {
    localnet::RpcServerOptions o;
    o.host = host;
    o.port = seedPort ? static_cast<uint16_t>(seedPort + i) : 0;
    auto s = localnet::RpcServer::Start((*net)->ledger(), o);
    if (!s) log::Fatalf("seed server: {}", s.error().Message());
    seedServers.push_back(std::move(*s));
  }

  localnode::OverlayOptions ovOpts;
  ovOpts.wantReceipts = !noReceipts;
  ovOpts.maxHoldingSeconds = holdSeconds;
  ovOpts.verifySignatures = !noVerify;
  auto overlay = std::make_shared<localnode::Overlay>(ovOpts);
  if (dropRate > 0 || duplicateRate > 0 || reorder || delayMs > 0) {
    localnode::DestFaults f;
    f.dropRate = dropRate;
    f.duplicateRate = duplicateRate;
    f.reorder = reorder;
    f.delay = std::chrono::milliseconds(delayMs);
    overlay->SetFaults("*", f);
  }
  std::vector<std::shared_ptr<localnode::Node>> nodeList;
  for (int i = 0; i < nodes; i++) {
    localnode::NodeOptions o;
    o.host = host;
    o.port = nodePortBase ? static_cast<uint16_t>(nodePortBase + i) : 0;
    auto n = localnode::Node::Start(rt.GetExecutor(), overlay, o);
    if (!n) log::Fatalf("node: {}", n.error().Message());
    if (!noNodeRpc) {
      localnet::RpcServerOptions rpcOpts;
      rpcOpts.host = host;
      auto rpc = (*net)->StartNodeRpc(rpcOpts);
      if (!rpc) log::Fatalf("node rpc: {}", rpc.error().Message());
      (*n)->SetRpcAddr((*rpc)->Addr());
    }
    auto info = (*n)->Info();
    (*net)->AddNode(localnet::NodeAddr{info.addr, info.rpcAddr, info.pubkey, info.id});
    nodeList.push_back(*n);
  }

  std::vector<std::shared_ptr<localrelay::Relay>> relayList;
  for (int i = 0; i < relays; i++) {
    localrelay::RelayOptions o;
    o.host = host;
    if (!relayPrices.empty()) o.price = relayPrices.size() == 1 ? relayPrices[0] : relayPrices[i];
    o.seedRPCServerAddr = (*net)->SeedURLs();  // payments are claimed on this ledger
    auto r = localrelay::Relay::Start(rt.GetExecutor(), (*net)->ledger(), o);
    if (!r) log::Fatalf("relay: {}", r.error().Message());
    relayList.push_back(*r);
  }

  for (auto& s : seedServers) std::cout << "seed " << s->URL() << "\n";
  for (auto& n : nodeList) {
    auto info = n->Info();
    std::cout << "node " << info.addr << " " << (info.rpcAddr.empty() ? "-" : info.rpcAddr) << " " << info.pubkey
              << "\n";
  }
  for (auto& r : relayList) {
    std::cout << "relay " << r->TCPAddr() << " " << r->UDPAddr() << " " << r->Address() << " " << r->Price() << "\n";
  }
  std::cout << "ready" << std::endl;

  std::promise<void> stop;
  std::size_t relaysKilled = 0;  // by SIGUSR2, in order; the signal waiter's own
  std::once_flag once;
  auto requestStop = [&] { std::call_once(once, [&] { stop.set_value(); }); };
  std::thread signalWaiter([&] {
    for (;;) {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      if (sig == SIGUSR2) {
        if (relaysKilled < relayList.size()) {
          auto& r = relayList[relaysKilled++];
          r->Kill();
          std::cout << "relay killed " << r->TCPAddr() << std::endl;
        }
        continue;
      }
      if (sig != SIGUSR1) break;
      for (auto& n : nodeList) n->CloseConnections();
      std::cout << "dropped" << std::endl;
    }
    requestStop();
  });
  signalWaiter.detach();
  if (watchStdin) {
    std::thread stdinWaiter([&] {
      char buf[256];
      while (std::fread(buf, 1, sizeof(buf), stdin) > 0) {
      }
      requestStop();
    });
    stdinWaiter.detach();
  }
  stop.get_future().wait();

  for (auto& r : relayList) rt.RunBlocking(r->Close());
  for (auto& n : nodeList) n->Close();
  for (auto& s : seedServers) s->Close();
  (*net)->Close();
  rt.Stop();
  std::_Exit(0);
}
