// Remote administration over the local overlay and over HTTP: which sender may call which method,
// and what a sender that may call nothing gets (no answer at all).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <re2/re2.h>

#include "app/admin/admin.h"
#include "app/tunnel/tunnel.h"
#include "base/channel.h"
#include "base/log.h"
#include "client/multiclient.h"
#include "testing/multi/fixture.h"

namespace karvel::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using client::MultiClient;

// The process log, kept while a test runs.
class LogCapture {
 public:
  // The sink adds lines while the test thread may be searching them, so both sides take the mutex,
  // and each new line wakes the waiter to search again.
  void Add(std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // Whether a line holding text appeared within limit.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // Each wake-up searches the whole list from its start, and nothing clears it, so a line logged
    // before the call counts too. A caller must therefore look for text that no earlier step could
    // have logged.
    return cv_.wait_for(lk, limit, [&] {
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// What came back for one request: a reply (with its error or result) or nothing.
struct Outcome {
  // False is the default, so a plain Outcome{} stands for silence; each path that learned
  // something sets it to true.
  bool answered = false;
  std::string error;
  json result;
};

// Folds the call's status into an Outcome. Only the exact time-out text counts as silence; every
// other error is kept as an answer, so a row that expects silence fails on it instead of passing
// by accident.
awaitable<Outcome> ClientCall(admin::Client* c, std::string to, std::string method) {
  json out;
  json params = json::object();
  auto s = co_await c->RPCCall(std::move(to), std::move(method), std::move(params), out);
  if (s) co_return Outcome{true, "", out};
  if (s.error().Message() == "wait for reply timeout") co_return Outcome{};
  co_return Outcome{true, s.error().Message(), {}};
}

// A request sent as it stands (the administration client never sends a token).
awaitable<Outcome> RawCall(std::shared_ptr<MultiClient> mc, std::string to, std::string text, int32_t waitMs) {
  auto dests = client::NewStringArray(to);
  auto h = co_await mc->SendText(std::move(dests), std::move(text));
  // A failed send is marked as answered, with its own prefix, so it can't be mistaken for a server
  // that kept quiet.
  if (!h) co_return Outcome{true, "send: " + h.error().Message(), {}};
  auto reply = co_await (*h)->NextWithTimeout(waitMs);
  // A wait that ended in an error and one that gave a null message both count as no answer.
  if (!reply || !*reply) co_return Outcome{};
  // With exceptions turned off, the parser gives a discarded value for malformed text, which the
  // next check turns into an error of its own.
  json j = json::parse(std::string((*reply)->Data.begin(), (*reply)->Data.end()), nullptr, false);
  if (j.is_discarded()) co_return Outcome{true, "reply is not JSON", {}};
  // A reply without a result becomes a null value, which is what the rows for a denied call check
  // for.
  co_return Outcome{true, j.value("error", ""), j.contains("result") ? j["result"] : json()};
}

// Every key of want (an object) equals the result's, or want equals the result.
bool Matches(const json& want, const json& got) {
  // For want {addr, version}, a result with further keys still matches; a seed, being a string,
  // must be equal as a whole.
  if (!want.is_object()) return want == got;
  if (!got.is_object()) return false;
  // The contains test must come first: the const operator[] of the JSON library may not be used
  // with a missing key.
  for (auto& [k, v] : want.items())
    if (!got.contains(k) || got[k] != v) return false;
  return true;
}

// Runs an administration server on a local overlay and hands out clients that call it. SetUp makes
// the network, the configuration file and the log capture; StartServer must run before a test has
// an address to call. Everything started is kept in a member, so TearDown can close it in order,
// even after a test stopped half-way.
class AdminOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds its own reference to the capture, so it stays usable for as long as the sink
    // itself exists.
    log::SetSink([logs = logs_](std::string_view line) { logs->Add(line); });
    auto n = LocalOverlayNet::Start(rt_.GetExecutor(), 2);
    ASSERT_TRUE(n) << n.error().Message();
    net_ = std::move(*n);
    conf_ = std::make_shared<client::ClientConfig>(net_->Config());
    // The process id keeps test processes that run side by side apart; the directory is emptied
    // first in case an earlier process had the same id.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("karvel-admin-overlay-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto f = config::LoadOrNewConfig((dir_ / "config.json").string());
    ASSERT_TRUE(f) << f.error().Message();
    file_ = std::make_shared<config::Config>(std::move(*f));
    // getSeed is expected to return this value, so it must stay equal to the seed constant in the
    // test.
    merged_.Seed = std::string(64, 'e');
  }
  // Clients go first, then the server, then the tunnel and the network below them. The null checks
  // matter because this also runs when SetUp or StartServer gave up early.
  void TearDown() override {
    clients_.clear();
    for (auto& m : mcs_) m->Close();
    mcs_.clear();
    if (admin_) {
      admin_->StopWebServer();
      admin_->StopVYXServer();
      if (done_) {
        // Waits until the server coroutine has returned from StartVYXServer, so it is no longer
        // running when the fixture's members are destroyed. A stop that was asked for must end
        // with a good status.
        auto end = rt_.RunBlocking(done_->Receive());
        EXPECT_TRUE(end && *end);
      }
    }
    if (tunnel_) tunnel_->Close();
    if (net_) net_->Close();
    // The sink is removed only after the shutdown above, so lines logged while closing are still
    // captured.
    log::SetSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<MultiClient> StartMC(const std::string& id) {
    auto m = StartMultiClient(rt_, *conf_, id);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    if (!m) return nullptr;
    mcs_.push_back(*m);
    return *m;
  }

  // The returned pointer is borrowed: clients_ owns the object. Growth of that vector moves the
  // unique_ptrs but not the clients, so pointers from earlier calls stay valid until TearDown.
  admin::Client* NewAdminClient() {
    auto acct = client::NewAccount({});
    EXPECT_TRUE(acct);
    if (!acct) return nullptr;
    // The lambda captures nothing and takes its inputs as parameters, so the coroutine's frame
    // owns them; conf keeps the raw pointer passed to NewClient valid across the suspension.
    auto c = rt_.RunBlocking([](client::Account a, std::shared_ptr<client::ClientConfig> conf)
                                 -> awaitable<Result<std::unique_ptr<admin::Client>>> {
      co_return co_await admin::Client::NewClient(a, conf.get());
    }(*acct, conf_));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return nullptr;
    mcs_.push_back((*c)->GetMultiClient());
    clients_.push_back(std::move(*c));
    return clients_.back().get();
  }

  // The administration server on the overlay, for a server tunnel from the overlay.
  std::string StartServer() {
    auto srv = StartMC("srv");
    EXPECT_TRUE(srv);
    if (!srv) return "";
    // An empty "from" makes the overlay the listening end, on the multi-client passed in. No
    // session is opened in this test, so the target address is never dialled.
    auto t = rt_.RunBlocking(tunnel::NewTunnel(srv->GetAccount(), "", "", "127.0.0.1:1", false, nullptr, srv));
    EXPECT_TRUE(t) << (t ? "" : t.error().Message());
    if (!t) return "";
    tunnel_ = *t;
    admin_ = std::make_shared<admin::Admin>(rt_.GetExecutor(), file_, &merged_, tunnel_, "v-overlay", &tokens_);
    auto acct = client::NewAccount({});
    EXPECT_TRUE(acct);
    if (!acct) return "";
    // Room for one status lets the coroutine leave its result and finish before TearDown comes to
    // read it.
    done_ = std::make_shared<Channel<Status>>(rt_.GetExecutor(), 1);
    Spawn(rt_.GetExecutor(), [](std::shared_ptr<admin::Admin> adm, client::Account acct,
                                std::shared_ptr<client::ClientConfig> conf,
                                std::shared_ptr<Channel<Status>> done) -> awaitable<void> {
      auto s = co_await adm->StartVYXServer(acct, "__admin__.srv", conf.get());
      done->TrySend(s);
    }(admin_, *acct, conf_, done_), "overlay administration server");
    // The address appears only once the server's own multi-client is up, so it is polled for.
    // After 20 seconds the result is still empty, which the caller must check.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (admin_->AdminAddr().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return admin_->AdminAddr();
  }

  // Every sub-client of these addresses registered, so neither a request nor a reply is held back.
  void WaitRegistered(const std::vector<std::string>& addrs) {
    // Each address needs its prefixes 0 to 3, as in "__2__.abc" for "abc"; the five addresses of
    // the test make 20 registrations.
    ASSERT_TRUE(net_->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
      for (auto& a : addrs)
        for (int i = 0; i < 4; ++i)
          if (!st.registrations.count(client::addIdentifier(a, i))) return false;
      return true;
    }));
  }

  // Declared first and so destroyed last, after the members that were made on its executor.
  Runtime rt_{4};
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::unique_ptr<LocalOverlayNet> net_;
  std::shared_ptr<client::ClientConfig> conf_;
  std::filesystem::path dir_;
  std::shared_ptr<config::Config> file_;
  config::Config merged_;
  admin::TokenStore tokens_{600s, 300s};
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<admin::Admin> admin_;
  std::shared_ptr<Channel<Status>> done_;
  std::vector<std::shared_ptr<MultiClient>> mcs_;
  std::vector<std::unique_ptr<admin::Client>> clients_;
};

// Quoting turns the dot between identifier and key into a literal one, and the anchors rule out a
// match inside a longer address.
std::string Exactly(const std::string& addr) { return "^" + RE2::QuoteMeta(addr) + "$"; }

// Runs a table of caller, method and expected outcome against one server, then changes the
// accepted list over the overlay and checks that the change takes effect without a restart.
TEST_F(AdminOverlayTest, WhoMayCallWhat) {
  std::string server = StartServer();
  ASSERT_FALSE(server.empty());
  admin::Client* accepted = NewAdminClient();
  admin::Client* administrator = NewAdminClient();
  admin::Client* stranger = NewAdminClient();
  auto raw = StartMC("raw");  // a stranger that sends its own requests, with or without a token
  ASSERT_TRUE(accepted && administrator && stranger && raw);
  const std::string acceptedAddr = accepted->GetMultiClient()->Address();
  const std::string adminAddr = administrator->GetMultiClient()->Address();
  const std::string strangerAddr = stranger->GetMultiClient()->Address();
  WaitRegistered({server, acceptedAddr, adminAddr, strangerAddr, raw->Address()});
  // Anchored patterns: they match only when the sender is judged by its address without the
  // sub-client prefix.
  ASSERT_TRUE(file_->SetAcceptAddrs({Exactly(acceptedAddr)}));
  ASSERT_TRUE(file_->SetAdminAddrs({Exactly(adminAddr)}));

  // Port 0 lets the system choose a free port, which WebPort then reports.
  ASSERT_TRUE(admin_->StartWebServer("127.0.0.1:0"));
  httplib::Client web("127.0.0.1", admin_->WebPort());
  web.set_read_timeout(20, 0);

  const std::string seed(64, 'e');
  // Taken from the store whose pointer the server was given, so the server knows this token.
  const std::string validToken = tokens_.GetCurrentToken().token;
  // Only the keys checked here are listed; Matches ignores others in the reply.
  const json info = {{"addr", tunnel_->From()}, {"version", "v-overlay"}};
  enum class Kind { Accepted, Administrator, Stranger, ValidToken, BadToken, Web };
  enum class Want { Answer, Denied, Silence };
  struct {
    const char* what;
    Kind kind;
    const char* method;
    Want want;
    json result;  // for Answer
  } rows[] = {
      {"accepted client, getInfo", Kind::Accepted, "getInfo", Want::Answer, info},
      {"accepted client, getSeed", Kind::Accepted, "getSeed", Want::Denied, {}},
      {"accepted client, unknown method", Kind::Accepted, "noSuchMethod", Want::Denied, {}},
      {"administrator, getSeed", Kind::Administrator, "getSeed", Want::Answer, seed},
      {"administrator, getInfo", Kind::Administrator, "getInfo", Want::Answer, info},
      {"stranger, getInfo", Kind::Stranger, "getInfo", Want::Silence, {}},
      {"stranger with a valid token, getSeed", Kind::ValidToken, "getSeed", Want::Answer, seed},
      {"stranger with a wrong token, getInfo", Kind::BadToken, "getInfo", Want::Silence, {}},
      {"HTTP, getSeed", Kind::Web, "getSeed", Want::Answer, seed},
      {"HTTP, getInfo", Kind::Web, "getInfo", Want::Answer, info},
      {"HTTP, unknown method", Kind::Web, "noSuchMethod", Want::Denied, {}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Where silence is the right outcome, a short wait is enough: the log line below is what
    // shows that the server took the request and chose not to answer.
    const bool silent = row.want == Want::Silence;
    // Set anew for every row, since a silent row leaves 300 ms behind, too short for a row that
    // needs an answer.
    for (auto* c : {accepted, administrator, stranger}) c->SetReplyTimeout(silent ? 300ms : 10s);
    Outcome out;
    std::string sender;
    switch (row.kind) {
      case Kind::Accepted:
      case Kind::Administrator:
      case Kind::Stranger: {
        admin::Client* c = row.kind == Kind::Accepted ? accepted : row.kind == Kind::Administrator ? administrator : stranger;
        sender = c->GetMultiClient()->Address();
        out = rt_.RunBlocking(ClientCall(c, server, row.method));
        break;
      }
      case Kind::ValidToken:
      case Kind::BadToken: {
        sender = raw->Address();
        json req = {{"id", "1"}, {"method", row.method}, {"params", json::object()},
                    {"token", row.kind == Kind::ValidToken ? validToken : std::string(64, '0')}};
        out = rt_.RunBlocking(RawCall(raw, server, req.dump(), silent ? 900 : 10000));
        break;
      }
      case Kind::Web: {
        json req = {{"method", row.method}};
        auto r = web.Post("/rpc/admin", req.dump(), "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        // A refusal also arrives with status 200; the error is in the JSON body.
        ASSERT_EQ(r->status, 200);
        json j = json::parse(r->body, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r->body;
        out = Outcome{true, j.value("error", ""), j.contains("result") ? j["result"] : json()};
        break;
      }
    }
    switch (row.want) {
      case Want::Answer:
        ASSERT_TRUE(out.answered);
        EXPECT_EQ(out.error, "");
        EXPECT_TRUE(Matches(row.result, out.result)) << out.result.dump();
        break;
      case Want::Denied:
        ASSERT_TRUE(out.answered);
        // An unknown method is refused with the same text as a known one that the caller may not
        // use.
        EXPECT_EQ(out.error, "permission denied");
        EXPECT_TRUE(out.result.is_null()) << out.result.dump();
        break;
      case Want::Silence:
        EXPECT_FALSE(out.answered) << out.error << " " << out.result.dump();
        // The two silent rows have different senders, so the line logged for one can't satisfy the
        // other.
        EXPECT_TRUE(logs_->WaitFor("Ignore authorized message from " + sender, 20s));
        break;
    }
  }

  // An administrator's change of the accepted list reaches the server tunnel at once.
  administrator->SetReplyTimeout(10s);
  json changed;
  auto s = rt_.RunBlocking([](admin::Client* c, std::string to, std::string pattern, json& out) -> awaitable<Status> {
    json params = {{"acceptAddrs", json::array({pattern})}};
    auto s = co_await c->RPCCall(std::move(to), "setAddrs", std::move(params), out);
    co_return s;
  }(administrator, server, Exactly(strangerAddr), changed));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(changed["acceptAddrs"], json::array({Exactly(strangerAddr)}));
  // The request named only acceptAddrs, so the administrators' list must come back unchanged.
  EXPECT_EQ(changed["adminAddrs"], json::array({Exactly(adminAddr)}));
  ASSERT_TRUE(tunnel_->GetConfig()->AcceptAddrs);
  // The new list replaces the old one: the first client's pattern is gone, and the check below
  // expects that client to be refused.
  EXPECT_EQ(tunnel_->GetConfig()->AcceptAddrs->Elems(), std::vector<std::string>{Exactly(strangerAddr)});
  auto tunnelMC = tunnel_->GetMultiClient();
  EXPECT_TRUE(tunnelMC->shouldAcceptAddr(strangerAddr));
  EXPECT_FALSE(tunnelMC->shouldAcceptAddr(acceptedAddr));
  // The lists are read afresh for every message: the stranger is now an accepted client.
  stranger->SetReplyTimeout(10s);
  auto now = rt_.RunBlocking(ClientCall(stranger, server, "getInfo"));
  ASSERT_TRUE(now.answered);
  EXPECT_TRUE(Matches(info, now.result)) << now.error << " " << now.result.dump();
}

}  // namespace
}  // namespace karvel::testing
