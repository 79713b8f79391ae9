/*
 * Builds a loopback overlay and connects multi-clients and sessions on it for tests. Start brings
 * up the seed server and the nodes, Config gives clients the settings to find them, and
 * StartMultiClient and DialAndAccept run coroutines to their end on the caller's Runtime. Every
 * wait on the network here has a time limit, so a broken connection shows up as an error or a null
 * session and not as a hanging test.
 */
#include "testing/multi/fixture.h"

#include <gtest/gtest.h>

namespace karvel::testing {

Result<std::unique_ptr<LocalOverlayNet>> LocalOverlayNet::Start(Executor ex, int nodes) {
  auto n = std::make_unique<LocalOverlayNet>();
  auto net = localnet::LocalNet::Start(1);
  if (!net) return Fail(net.error());
  n->net_ = std::move(*net);
  auto ov = localnode::LocalOverlay::Start(ex, nodes);
  // Returning here destroys the half-built object, whose destructor closes the seed server already
  // started.
  if (!ov) return Fail(ov.error());
  n->overlay_ = std::move(*ov);
  auto info = n->overlay_->node(0).Info();
  n->net_->AddNode(localnet::NodeAddr{info.addr, info.rpcAddr, info.pubkey, info.id});
  return n;
}

LocalOverlayNet::~LocalOverlayNet() { Close(); }

// Either part may be null after a failed Start. The pointers are not reset, so an explicit Close
// followed by the destructor closes both parts twice, which they have to accept.
void LocalOverlayNet::Close() {
  if (overlay_) overlay_->Close();
  if (net_) net_->Close();
}

client::ClientConfig LocalOverlayNet::Config() const {
  client::ClientConfig c;
  c.SeedRPCServerAddr = client::NewStringArrayFromVector(net_->SeedURLs());
  c.MinReconnectInterval = 50;
  c.MaxReconnectInterval = 500;
  return c;
}

namespace {
// The account and settings are taken by value, so they live in the coroutine's frame while &conf
// is in use.
awaitable<Result<std::shared_ptr<client::MultiClient>>> startMC(client::Account acct, client::ClientConfig conf,
                                                                std::string id, int n,
                                                                std::chrono::milliseconds timeout) {
  auto mc = co_await client::NewMultiClient(acct, id, n, false, &conf);
  if (!mc) co_return Fail(mc.error());
  auto next = (*mc)->OnNodeConnect->Next();
  auto sleep = SleepFor(timeout);
  // The first to finish wins and the other is cancelled; index 0 is the node connection, index 1
  // the timer.
  auto r = co_await (std::move(next) || std::move(sleep));
  if (r.index() != 0) {
    (*mc)->Close();
    co_return Fail(Error::New("no node connection"));
  }
  // The multi-client is handed out once its first sub-client exists; the others follow. A session
  // made before they all exist has fewer carriers, and tests count on all of them.
  auto until = std::chrono::steady_clock::now() + timeout;
  // This wait has a time limit of its own, counted from the connection: with 20 seconds, the whole
  // start may take up to 40.
  while ((*mc)->GetClients().size() < static_cast<size_t>(n)) {
    if (std::chrono::steady_clock::now() >= until) {
      (*mc)->Close();
      co_return Fail(Error::New("not every sub-client was created"));
    }
    co_await SleepFor(std::chrono::milliseconds(5));
  }
  co_return *mc;
}
}  // namespace

Result<std::shared_ptr<client::MultiClient>> StartMultiClient(Runtime& rt, const client::ClientConfig& conf,
                                                              const std::string& identifier, int subClients,
                                                              std::chrono::milliseconds timeout) {
  auto acct = client::NewAccount({});
  if (!acct) return Fail(acct.error());
  return rt.RunBlocking(startMC(*acct, conf, identifier, subClients, timeout));
}

namespace {
awaitable<Result<zeq::SessionPtr>> acceptWithin(std::shared_ptr<client::MultiClient> b, std::chrono::milliseconds t) {
  auto accept = b->AcceptSession();
  auto sleep = SleepFor(t);
  auto r = co_await (std::move(accept) || std::move(sleep));
  if (r.index() == 1) co_return Fail(Error::New("no session accepted in time"));
  co_return std::get<0>(std::move(r));
}

awaitable<std::pair<zeq::SessionPtr, zeq::SessionPtr>> dialAndAccept(std::shared_ptr<client::MultiClient> a,
                                                                     std::shared_ptr<client::MultiClient> b,
                                                                     int32_t dialTimeoutMs) {
  client::DialConfig dc;
  dc.DialTimeout = dialTimeoutMs;
  auto dial = a->DialWithConfig(b->Address(), &dc);
  auto accept = acceptWithin(b, std::chrono::milliseconds(dialTimeoutMs) + std::chrono::seconds(5));
  // Waits for both halves. A failed dial is a returned value and not an exception, so it doesn't
  // cancel the accept, which ends by its own limit: 25 seconds for a dial of 20000 ms.
  auto [d, acc] = co_await (std::move(dial) && std::move(accept));
  EXPECT_TRUE(d) << (d ? "" : d.error().Message());
  EXPECT_TRUE(acc) << (acc ? "" : acc.error().Message());
  // A half that failed is returned as null, so callers must check both.
  co_return std::pair{d ? *d : nullptr, acc ? *acc : nullptr};
}
}  // namespace

std::pair<zeq::SessionPtr, zeq::SessionPtr> DialAndAccept(Runtime& rt, std::shared_ptr<client::MultiClient> a,
                                                          std::shared_ptr<client::MultiClient> b,
                                                          int32_t dialTimeoutMs) {
  return rt.RunBlocking(dialAndAccept(std::move(a), std::move(b), dialTimeoutMs));
}

}  // namespace karvel::testing
