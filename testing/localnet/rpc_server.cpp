/*
 * Serves JSON-RPC over HTTP from a private pool of I/O threads, with answers taken from a shared
 * Ledger. One coroutine accepts connections and starts another for each; that one reads a request,
 * logs it, takes a matching fault if there is one, and otherwise lets AnswerRequest build the
 * reply. The mutex in Impl guards the log, faults, connection list and coroutine count that the
 * I/O threads share with callers. Close depends on that count: it ends all the coroutines first
 * and only then stops the threads. LocalNet groups several such servers around one ledger.
 */
#include "testing/localnet/rpc_server.h"

#include <condition_variable>
#include <list>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/asio.h"
#include "base/format.h"
#include "chain/crypto/hash.h"
#include "chain/transaction/transaction.h"

namespace karvel::localnet {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Applies to each request body, 4 MiB in all. A larger one makes the read fail, and the connection
// closes without an answer.
constexpr uint64_t kMaxRequestBytes = 4u << 20;

// Error codes of the stand-in's own answers.
constexpr int kCodeParseError = -32700;
constexpr int kCodeMethodNotFound = -32601;
constexpr int kCodeInvalidParams = -32602;
constexpr int kCodeNoNode = -45022;
constexpr int kCodeInvalidTx = -45020;

// Returns an object holding just the "error" member, so that Serve can add "jsonrpc" and "id"
// beside it.
json ErrorMember(int code, const std::string& message, const std::string& data = "") {
  return json{{"error", {{"code", code}, {"message", message}, {"data", data}}}};
}

json ResultMember(json result) { return json{{"result", std::move(result)}}; }

// Reads an optional member of a given JSON type; false when present with another type.
template <typename T>
bool Param(const json& params, const char* name, T& out) {
  // Params that are not an object, such as a positional array, count as absent. Whenever a member
  // is absent or null, out keeps the caller's preset value, which is how defaults work in
  // AnswerRequest.
  if (!params.is_object()) return true;
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Compares hex text, not bytes, so a prefix of odd length works, and its letters must have the
// case that HexEncode writes.
bool HashHasPrefix(const std::string& subscriber, const std::string& prefix) {
  if (prefix.empty()) return true;
  auto digest = chain::crypto::Sha256(chain::common::AsBytes(subscriber));
  std::string hex = chain::common::HexEncode(digest);
  return hex.rfind(prefix, 0) == 0;
}

// Time and height are read at the moment of the call, so the result is a snapshot that does not
// follow the ledger afterwards.
json DefaultNodeState(const Ledger& ledger, const std::string& addr) {
  return json{{"addr", addr},
              {"currTimeStamp", std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()},
              {"height", ledger.Height()},
              {"id", ""},
              {"jsonRpcPort", 0},
              {"proposalSubmitted", 0},
              {"protocolVersion", 40},
              {"publicKey", ""},
              {"relayMessageCount", 0},
              {"syncState", "PERSIST_FINISHED"},
              {"tlsJsonRpcDomain", ""},
              {"tlsJsonRpcPort", 0},
              {"tlsWebsocketDomain", ""},
              {"tlsWebsocketPort", 0},
              {"uptime", 0},
              {"version", "localnet"},
              {"websocketPort", 0}};
}

}  // namespace

json AnswerRequest(Ledger& ledger, const json& nodeState, const std::string& method, const json& params) {
  auto invalid = [] { return ErrorMember(kCodeInvalidParams, "INVALID PARAMS"); };
  if (method == "getwsaddr") {
    std::string address;
    // Param accepts a missing address and leaves the string empty, so the second test is what
    // makes the member required.
    if (!Param(params, "address", address) || address.empty()) return invalid();
    auto node = ledger.NodeFor(address);
    if (!node) return ErrorMember(kCodeNoNode, "no node available");
    return ResultMember(node->ToJson());
  }
  if (method == "getnodestate") return ResultMember(nodeState);
  if (method == "getlatestblockheight") return ResultMember(ledger.Height());
  if (method == "getbalancebyaddr") {
    std::string address;
    if (!Param(params, "address", address) || address.empty()) return invalid();
    return ResultMember(json{{"amount", ledger.Balance(address)}});
  }
  if (method == "getnoncebyaddr") {
    std::string address;
    if (!Param(params, "address", address) || address.empty()) return invalid();
    auto n = ledger.Nonce(address);
    return ResultMember(
        json{{"nonce", n.nonce}, {"nonceInTxPool", n.nonceInTxPool}, {"currentHeight", ledger.Height()}});
  }
  if (method == "getsubscribers" || method == "getsubscriberscount") {
    std::string topic, prefix;
    int64_t offset = 0, limit = 1000;
    bool meta = false, txPool = false;
    if (!Param(params, "topic", topic) || !Param(params, "subscriberHashPrefix", prefix) ||
        !Param(params, "offset", offset) || !Param(params, "limit", limit) || !Param(params, "meta", meta) ||
        !Param(params, "txPool", txPool) || offset < 0 || limit < 0) {
      return invalid();
    }
    // With meta the reply maps each address to its meta text; without it the reply is a plain list
    // of addresses.
    json confirmed = meta ? json::object() : json::array();
    json pool = meta ? json::object() : json::array();
    int64_t index = 0, count = 0;
    // The map is ordered by address, so paging with offset and limit gives consistent pages as
    // long as the subscriptions do not change.
    for (const auto& [addr, info] : ledger.Subscribers(topic)) {
      if (!HashHasPrefix(addr, prefix)) continue;
      // Pool entries are gathered apart: they are neither counted nor limited by offset and limit.
      if (info.inTxPool) {
        if (meta) pool[addr] = info.meta; else pool.push_back(addr);
        continue;
      }
      ++count;
      // The index must advance for each match, skipped or not. With ten matches, offset 2 and
      // limit 3, indexes 0 and 1 are skipped, 2 to 4 are taken, and the rest only add to count.
      if (index++ < offset || static_cast<int64_t>(confirmed.size()) >= limit) continue;
      if (meta) confirmed[addr] = info.meta; else confirmed.push_back(addr);
    }
    // The count covers all confirmed matches of the prefix, whatever offset and limit say.
    if (method == "getsubscriberscount") return ResultMember(count);
    json result = {{"subscribers", confirmed}};
    if (txPool) result["subscribersInTxPool"] = pool;
    return ResultMember(result);
  }
  if (method == "getsubscription") {
    std::string topic, subscriber;
    if (!Param(params, "topic", topic) || !Param(params, "subscriber", subscriber)) return invalid();
    auto subs = ledger.Subscribers(topic);
    auto it = subs.find(subscriber);
    // An unknown subscription is a normal result with empty values, not an error; getregistrant
    // treats an unknown name the same way.
    if (it == subs.end()) return ResultMember(json{{"meta", ""}, {"expiresAt", 0}});
    return ResultMember(json{{"meta", it->second.meta}, {"expiresAt", it->second.expiresAt}});
  }
  if (method == "getregistrant") {
    std::string name;
    if (!Param(params, "name", name)) return invalid();
    auto r = ledger.Registrant(name);
    if (!r) return ResultMember(json{{"registrant", ""}, {"expiresAt", 0}});
    return ResultMember(json{{"registrant", r->registrant}, {"expiresAt", r->expiresAt}});
  }
  if (method == "sendrawtransaction") {
    std::string hex;
    if (!Param(params, "tx", hex) || hex.empty()) return invalid();
    auto raw = chain::common::HexDecode(hex);
    if (!raw) return ErrorMember(kCodeInvalidTx, "INVALID TRANSACTION", raw.error().Message());
    chain::transaction::Transaction tx;
    if (auto st = tx.Unmarshal(chain::common::ToString(*raw)); !st) {
      return ErrorMember(kCodeInvalidTx, "INVALID TRANSACTION", st.error().Message());
    }
    // The hex goes along as received, so the ledger records the sender's own text and not a new
    // encoding.
    auto hash = ledger.SubmitTransaction(hex, std::move(tx));
    if (!hash) return ErrorMember(hash.error().code, hash.error().message, hash.error().data);
    return ResultMember(*hash);
  }
  return ErrorMember(kCodeMethodNotFound, "method not found", method);
}

// The coroutines hold a plain pointer to this object, so it must outlive them; Close ensures that
// by waiting for live to reach zero.
struct RpcServer::Impl {
  // Declared first and therefore destroyed last, because the strand, the acceptor and the
  // connections all refer to it.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  // The accept loop and the close of the acceptor both run here: the pool has several threads,
  // and an acceptor is not safe to close while another thread starts an accept on it.
  Strand acceptStrand{asio::make_strand(io)};
  tcp::acceptor acceptor{acceptStrand};
  std::vector<std::thread> threads;
  std::shared_ptr<Ledger> ledger;
  uint16_t port = 0;
  std::string host;

  // Socket and timer share one strand with the Serve coroutine, so the handler that Close posts
  // there cannot run at the same time as Serve's own steps.
  struct Conn {
    explicit Conn(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand), timer(strand) {}
    Strand strand;
    tcp::socket socket;
    asio::steady_timer timer;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool closed = false;
  int live = 0;  // running coroutines
  std::list<std::shared_ptr<Conn>> conns;
  // While unset, each request gets a freshly built default state.
  std::optional<json> nodeState;
  std::map<std::string, Fault> faults;
  std::vector<RpcRequest> log;

  void Enter() {
    std::lock_guard lk(mu);
    ++live;
  }
  void Leave() {
    std::lock_guard lk(mu);
    --live;
    // Close and WaitForRequests sleep on the same condition variable, so all waiters are woken and
    // each tests its own condition.
    cv.notify_all();
  }

  // A method's own fault wins over the one stored under the empty name. With times 2 it hits two
  // requests and is erased, after which the general fault applies again; a negative count is never
  // reduced.
  std::optional<Fault> TakeFault(const std::string& method) {
    std::lock_guard lk(mu);
    auto it = faults.find(method);
    if (it == faults.end()) it = faults.find("");
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }

  json NodeState() {
    std::lock_guard lk(mu);
    if (nodeState) return *nodeState;
    return json();
  }
};

namespace {

http::response<http::string_body> MakeResponse(http::status status, unsigned version, bool keepAlive,
                                               std::string contentType, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, contentType);
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  // Sets the length header from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

awaitable<void> Serve(RpcServer::Impl* s, std::shared_ptr<RpcServer::Impl::Conn> c) {
  // Lives across requests because a read may already pull in bytes of the next one. The parser, in
  // contrast, handles a single message and is made anew each time.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBytes);
    auto [rec, n] = co_await http::async_read(c->socket, buf, parser, use_tuple);
    (void)n;
    if (rec) break;
    auto& req = parser.get();
    bool keepAlive = req.keep_alive();

    RpcRequest entry;
    entry.raw = req.body();
    // Parsing without exceptions yields a discarded value on bad input, which becomes null in the
    // log. An array also fails the object tests below and is answered as a parse error.
    entry.body = json::parse(req.body(), nullptr, false);
    if (entry.body.is_discarded()) entry.body = json();
    if (entry.body.is_object()) {
      if (auto m = entry.body.find("method"); m != entry.body.end() && m->is_string()) entry.method = *m;
      if (auto p = entry.body.find("params"); p != entry.body.end()) entry.params = *p;
    }
    {
      // Logged before any fault acts, so dropped requests count too. WaitForRequests can therefore
      // return before the answer has been sent.
      std::lock_guard lk(s->mu);
      s->log.push_back(entry);
      s->cv.notify_all();
    }

    auto fault = s->TakeFault(entry.method);
    // Runs on an I/O thread and holds it while blocked. With two threads, two blocked hooks bring
    // the whole server to a halt, so a hook must not wait for something that needs this server to
    // answer.
    if (fault && fault->before) fault->before();
    if (fault && fault->delay.count() > 0) {
      // The delay waits on a timer and so keeps no thread busy. Close cancels the timer, which
      // ends the connection early.
      c->timer.expires_after(fault->delay);
      auto [tec] = co_await c->timer.async_wait(use_tuple);
      if (tec) break;
    }
    if (fault && fault->drop) break;

    http::response<http::string_body> res;
    // The first match decides: the HTML page beats the raw body, which beats the error object. A
    // body that is not an object gets the parse error even when an error fault was taken.
    if (fault && fault->garbage) {
      res = MakeResponse(http::status::bad_gateway, req.version(), keepAlive, "text/html",
                         "<html><head><title>502 Bad Gateway</title></head><body>502 Bad Gateway</body></html>\n");
    } else if (fault && !fault->rawBody.empty()) {
      res = MakeResponse(http::status::ok, req.version(), keepAlive, "application/json", fault->rawBody);
    } else {
      json answer;
      if (!entry.body.is_object()) {
        answer = ErrorMember(kCodeParseError, "parse error");
      } else if (fault && (fault->errorCode != 0 || !fault->errorMessage.empty() || !fault->errorData.empty())) {
        answer = ErrorMember(fault->errorCode, fault->errorMessage, fault->errorData);
      } else {
        json state = s->NodeState();
        if (state.is_null()) state = DefaultNodeState(*s->ledger, s->host + ":" + std::to_string(s->port));
        answer = AnswerRequest(*s->ledger, state, entry.method, entry.params);
      }
      answer["jsonrpc"] = "2.0";
      // Echoes the id with whatever type it came in, or null when there was none.
      answer["id"] = entry.body.is_object() && entry.body.contains("id") ? entry.body["id"] : json();
      res = MakeResponse(http::status::ok, req.version(), keepAlive, "application/json", answer.dump());
    }
    auto [wec, w] = co_await http::async_write(c->socket, res, use_tuple);
    (void)w;
    if (wec || !keepAlive) break;
  }
  ErrorCode ignored;
  // Errors are ignored because the peer or Close may have shut the socket already.
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  {
    std::lock_guard lk(s->mu);
    s->conns.remove(c);
  }
}

awaitable<void> AcceptLoop(RpcServer::Impl* s) {
  for (;;) {
    auto c = std::make_shared<RpcServer::Impl::Conn>(s->io);
    auto [ec] = co_await s->acceptor.async_accept(c->socket, use_tuple);
    if (ec) break;
    {
      std::lock_guard lk(s->mu);
      // Close sets closed under this same lock before it walks conns. A connection is thus either
      // listed in time to be closed or given up here; otherwise Close could wait for one it never
      // shut.
      if (s->closed) break;
      s->conns.push_back(c);
      // Counted before the coroutine starts, and directly, since Enter would lock mu a second
      // time. The completion handler below calls Leave even when Serve ends by an exception.
      ++s->live;
    }
    asio::co_spawn(c->strand, Serve(s, c), [s](std::exception_ptr) { s->Leave(); });
  }
}

}  // namespace

Result<std::unique_ptr<RpcServer>> RpcServer::Start(std::shared_ptr<Ledger> ledger, RpcServerOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->ledger = std::move(ledger);
  impl->host = opts.host;
  ErrorCode ec;
  auto address = asio::ip::make_address(opts.host, ec);
  if (ec) return Fail(Errorf("localnet: bad listen host {}: {}", Quote(opts.host), ec.message()));
  tcp::endpoint ep(address, opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the ones before it worked, so ec still holds the first failure when it
  // is reported.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("localnet: listen on {}:{}: {}", opts.host, opts.port, ec.message()));
  // Asked from the socket, because a requested port of 0 lets the system choose one.
  impl->port = impl->acceptor.local_endpoint().port();
  // Keeps run() from returning in the pool threads whenever there is no work pending.
  impl->guard.emplace(asio::make_work_guard(impl->io));
  impl->Enter();
  Impl* raw = impl.get();
  asio::co_spawn(impl->acceptStrand, AcceptLoop(raw), [raw](std::exception_ptr) { raw->Leave(); });
  for (int i = 0; i < std::max(1, opts.threads); ++i) {
    impl->threads.emplace_back([raw] { raw->io.run(); });
  }
  return std::unique_ptr<RpcServer>(new RpcServer(std::move(impl)));
}

RpcServer::~RpcServer() { Close(); }

// Must not be called from an I/O thread, for example from a Fault's before hook: it would wait for
// the very coroutine that is calling it. A second call returns at once, even if the first is still
// waiting.
void RpcServer::Close() {
  Impl* s = impl_.get();
  {
    std::lock_guard lk(s->mu);
    if (s->closed) return;
    s->closed = true;
  }
  asio::post(s->acceptStrand, [s] {
    ErrorCode ec;
    s->acceptor.close(ec);
  });
  {
    std::lock_guard lk(s->mu);
    for (auto& c : s->conns) {
      // Post never runs the handler inline, so holding mu here is fine. The handler keeps its own
      // reference to the connection, which Serve may meanwhile remove from the list.
      asio::post(c->strand, [c] {
        ErrorCode ec;
        c->timer.cancel();
        c->socket.shutdown(tcp::socket::shutdown_both, ec);
        c->socket.close(ec);
      });
    }
  }
  {
    std::unique_lock lk(s->mu);
    // The threads must still be running at this point, since they carry out the posted closes and
    // let the coroutines finish. Stopping the context earlier would leave live above zero forever.
    s->cv.wait(lk, [s] { return s->live == 0; });
  }
  s->guard.reset();
  s->io.stop();
  for (auto& t : s->threads) {
    if (t.joinable()) t.join();
  }
}

// Port and host are set before the threads start and do not change afterwards, so these getters
// need no lock.
uint16_t RpcServer::Port() const { return impl_->port; }
std::string RpcServer::Addr() const { return impl_->host + ":" + std::to_string(impl_->port); }
std::string RpcServer::URL() const { return "http://" + Addr(); }
Ledger& RpcServer::ledger() { return *impl_->ledger; }

// The given state is returned as it stands, so its height no longer follows the ledger. A null
// value brings the default back, because Serve treats null as unset.
void RpcServer::SetNodeState(json state) {
  std::lock_guard lk(impl_->mu);
  impl_->nodeState = std::move(state);
}

// Starts from a new default state, so anything set earlier through SetNodeState is lost and the
// height stays at its present value.
void RpcServer::SetSyncState(const std::string& syncState) {
  json state = DefaultNodeState(*impl_->ledger, Addr());
  state["syncState"] = syncState;
  SetNodeState(std::move(state));
}

void RpcServer::SetFault(const std::string& method, Fault fault) {
  std::lock_guard lk(impl_->mu);
  // Zero has to remove the fault: TakeFault counts down only positive values, so a stored zero
  // would hit requests without end.
  if (fault.times == 0) {
    impl_->faults.erase(method);
    return;
  }
  impl_->faults[method] = std::move(fault);
}

// A request that has already taken its copy of a fault still carries it out.
void RpcServer::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

int RpcServer::Requests(const std::string& method) const {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  for (const auto& r : impl_->log) {
    if (method.empty() || r.method == method) ++n;
  }
  return n;
}

std::vector<RpcRequest> RpcServer::RequestLog() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

bool RpcServer::WaitForRequests(int n, const std::string& method, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Counts the whole log since the server started, not from this call on. To wait for one more
  // request, pass the current Requests value plus one.
  return impl_->cv.wait_for(lk, timeout, [&] {
    int count = 0;
    for (const auto& r : impl_->log) {
      if (method.empty() || r.method == method) ++count;
    }
    return count >= n;
  });
}

Result<std::unique_ptr<LocalNet>> LocalNet::Start(int seeds, RpcServerOptions opts) {
  auto net = std::unique_ptr<LocalNet>(new LocalNet());
  net->ledger_ = std::make_shared<Ledger>();
  for (int i = 0; i < seeds; ++i) {
    auto s = RpcServer::Start(net->ledger_, opts);
    // Returning here destroys net, which closes the seeds already started.
    if (!s) return Fail(s.error());
    net->seeds_.push_back(std::move(*s));
  }
  return net;
}

LocalNet::~LocalNet() { Close(); }

std::vector<std::string> LocalNet::SeedURLs() const {
  std::vector<std::string> out;
  for (const auto& s : seeds_) out.push_back(s->URL());
  return out;
}

Result<RpcServer*> LocalNet::StartNodeRpc(RpcServerOptions opts) {
  auto s = RpcServer::Start(ledger_, opts);
  if (!s) return Fail(s.error());
  nodeRpcs_.push_back(std::move(*s));
  // The pointer stays valid as the vector grows, because the server lives on the heap, and it ends
  // with this LocalNet. The server is not announced to "getwsaddr"; that takes a separate AddNode.
  return nodeRpcs_.back().get();
}

// The server objects remain after closing, so their request logs can still be read.
void LocalNet::Close() {
  for (auto& s : seeds_) s->Close();
  for (auto& s : nodeRpcs_) s->Close();
}

}  // namespace karvel::localnet
