#include "client/rpc.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "client/errors.h"
#include "client/jsonutil.h"

namespace karvel::client {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using nlohmann::json;

namespace {

// Largest answer body read; far above any real answer, it only keeps a broken server from
// exhausting memory.
constexpr uint64_t kMaxAnswerBytes = 64ull << 20;

struct ParsedURL {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as written
  std::string target;      // path and query
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The URL as it may be shown: a user name and password in it are replaced by "xxxxx", since
// error texts are logged.
std::string Redacted(std::string_view url) {
  auto sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "xxxxx" + std::string(url.substr(start + at));
}

Result<ParsedURL> ParseURL(const std::string& rawURL) {
  const std::string url = Redacted(rawURL);  // for the error texts only
  auto sep = rawURL.find("://");
  if (sep == std::string::npos) {
    return Fail(Errorf("Post {}: unsupported protocol scheme \"\"", Quote(url)));
  }
  std::string scheme = Lower(std::string_view(rawURL).substr(0, sep));
  ParsedURL u;
  if (scheme == "https") {
    u.tls = true;
  } else if (scheme != "http") {
    return Fail(Errorf("Post {}: unsupported protocol scheme {}", Quote(url), Quote(scheme)));
  }
  std::string_view rest = std::string_view(rawURL).substr(sep + 3);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  u.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("Post {}: invalid host in URL", Quote(url)));
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("Post {}: invalid port in URL", Quote(url)));
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Fail(Errorf("Post {}: http: no Host in request URL", Quote(url)));
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("Post {}: invalid port {} in URL", Quote(url), Quote(port)));
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  if (path.empty() || path.front() == '?') {
    u.target = "/" + std::string(path);
  } else {
    u.target = std::string(path);
  }
  return u;
}

ssl::context& TlsContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// The sockets of one request. Touched only on the request's strand: the request itself and the
// abort that the end of its context posts there.
struct PostState {
  bool aborted = false;
  std::optional<tcp::resolver> resolver;
  std::optional<tcp::socket> socket;
  std::optional<ssl::stream<tcp::socket>> tls;

  void Abort() {
    aborted = true;
    ErrorCode ec;
    if (resolver) resolver->cancel();
    if (socket) socket->close(ec);
    if (tls) tls->next_layer().close(ec);
  }
};

template <typename Stream>
awaitable<Result<std::string>> Exchange(Stream& stream, const ParsedURL& u, const std::string& body) {
  http::request<http::string_body> req{http::verb::post, u.target, 11};
  req.set(http::field::host, u.hostHeader);
  req.body() = body;
  req.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  (void)written;
  if (wec) co_return Fail(wec.message());
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);
  auto [rec, read] = co_await http::async_read(stream, buf, parser, use_tuple);
  (void)read;
  if (rec) co_return Fail(rec.message());
  co_return std::move(parser.get().body());
}

awaitable<Result<std::string>> DoPost(Context reqCtx, std::string rawURL, ParsedURL u, std::string body,
                                      DialContextFunc dial, std::shared_ptr<PostState> st) {
  const std::string url = Redacted(rawURL);
  auto failWith = [&](const std::string& what) -> Error {
    if (auto e = reqCtx.Err()) {
      return Error::Wrap(*e, fmt::format("Post {}: {}", Quote(url), e->Message()),
                         ErrorOpts{.timeout = e->Timeout(), .temporary = e->Temporary()});
    }
    return Errorf("Post {}: {}", Quote(url), what);
  };
  auto ex = co_await asio::this_coro::executor;
  std::string hostPort = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port : u.host + ":" + u.port;
  if (st->aborted) co_return Fail(failWith("request aborted"));
  if (dial) {
    auto conn = co_await dial(reqCtx, "tcp", hostPort);
    if (!conn) co_return Fail(failWith("dial tcp " + hostPort + ": " + conn.error().Message()));
    st->socket.emplace(std::move(*conn));
    if (st->aborted || reqCtx.Done()) {
      st->Abort();
      co_return Fail(failWith("request aborted"));
    }
  } else {
    st->resolver.emplace(ex);
    auto [rec, endpoints] = co_await st->resolver->async_resolve(u.host, u.port, use_tuple);
    if (rec || st->aborted) co_return Fail(failWith("dial tcp " + hostPort + ": " + rec.message()));
    st->socket.emplace(ex);
    auto [cec, ep] = co_await asio::async_connect(*st->socket, endpoints, use_tuple);
    (void)ep;
    if (cec || st->aborted) co_return Fail(failWith("dial tcp " + hostPort + ": " + cec.message()));
  }
  Result<std::string> answer;
  if (u.tls) {
    st->tls.emplace(std::move(*st->socket), TlsContext());
    st->socket.reset();
    if (st->aborted) {
      st->Abort();
      co_return Fail(failWith("request aborted"));
    }
    if (!SSL_set_tlsext_host_name(st->tls->native_handle(), u.host.c_str())) {
      co_return Fail(failWith("tls: cannot set server name"));
    }
    st->tls->set_verify_callback(ssl::host_name_verification(u.host));
    auto [hec] = co_await st->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (hec || st->aborted) co_return Fail(failWith("tls handshake: " + hec.message()));
    answer = co_await Exchange(*st->tls, u, body);
  } else {
    answer = co_await Exchange(*st->socket, u, body);
  }
  st->Abort();  // the request is over: release the connection
  if (!answer) co_return Fail(failWith(answer.error().Message()));
  co_return answer;
}

struct AnswerError {
  int32_t code = 0;
  std::string message;
  std::string data;
};

// Decodes an answer body. Success gives the error record of an error answer, or none.
Result<std::optional<AnswerError>> DecodeAnswer(const std::string& body, const RPCResultTarget& target) {
  auto parsed = jsonutil::Parse(body);
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return Fail(Errorf("json: cannot decode {} into answer", j.type_name()));
  AnswerError err;
  if (const json* e = jsonutil::FindMember(j, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return Fail(Errorf("json: cannot decode {} into answer error", e->type_name()));
    if (auto s = jsonutil::GetInt(*e, "code", err.code); !s) return Fail(s.error());
    if (auto s = jsonutil::GetString(*e, "message", err.message); !s) return Fail(s.error());
    if (auto s = jsonutil::GetString(*e, "data", err.data); !s) return Fail(s.error());
  }
  const json* r = jsonutil::FindMember(j, "result");
  static const json kNull = nullptr;
  if (target) {
    if (auto s = target(r != nullptr ? *r : kNull); !s) return Fail(s.error());
  }
  if (err.code != 0 || !err.message.empty() || !err.data.empty()) return std::optional<AnswerError>(err);
  return std::optional<AnswerError>();
}

struct CallState {
  std::vector<std::string> addrs;
  std::mutex handOver;  // guards next
  std::size_t next = 0;
  std::mutex answerLock;  // guards the caller's target and outcome
  bool answered = false;
  std::optional<AnswerError> outcome;
  RPCResultTarget target;
};

awaitable<void> Worker(std::shared_ptr<CallState> st, Context child, CancelFunc cancel, std::string body,
                       int32_t timeoutMs, DialContextFunc dial) {
  for (;;) {
    std::string addr;
    {
      std::lock_guard lk(st->handOver);
      if (child.Done() || st->next >= st->addrs.size()) co_return;
      addr = st->addrs[st->next++];
    }
    auto resp = co_await httpPost(child, addr, body, timeoutMs, dial);
    if (!resp) {
      if (child.Done()) co_return;
      log::Println(resp.error().Message());
      continue;
    }
    {
      std::lock_guard lk(st->answerLock);
      if (child.Done()) co_return;
      auto decoded = DecodeAnswer(*resp, st->target);
      if (!decoded) {
        log::Println(decoded.error().Message());
        continue;
      }
      st->answered = true;
      st->outcome = std::move(*decoded);
      cancel();  // the first decodable answer decides: the other workers stop
    }
    co_return;
  }
}

awaitable<Status> RPCCallImpl(Context ctx, std::string method, json params, RPCResultTarget target,
                              RPCConfig conf) {
  std::string body;
  try {
    json req = json::object();
    req["id"] = kRPCRequestID;
    req["method"] = method;
    req["params"] = params.is_null() ? json::object() : std::move(params);
    body = req.dump();
  } catch (const json::exception& e) {
    co_return Fail(errorWithCode(Error::New(e.what()), kErrCodeNetworkError));
  }

  auto st = std::make_shared<CallState>();
  st->addrs = conf.SeedRPCServerAddr.Elems();
  st->target = std::move(target);
  auto [child, cancel] = WithCancel(ctx);

  // 0 means one worker per address; a negative count would leave the addresses with nobody to
  // take them, so it is treated as one worker.
  std::size_t n = conf.RPCConcurrency > 0 ? static_cast<std::size_t>(conf.RPCConcurrency)
                  : conf.RPCConcurrency == 0 ? st->addrs.size()
                                             : 1;
  n = std::min(n, st->addrs.size());
  if (n > 0) {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup workers;
    for (std::size_t i = 0; i < n; ++i) {
      workers.Spawn(ex, Worker(st, child, cancel, body, conf.RPCTimeout, conf.HttpDialContext), "rpc worker");
    }
    co_await workers.Wait();
  }
  cancel();

  if (auto e = ctx.Err()) co_return Fail(errorWithCode(*e, kErrCodeNetworkError));
  std::lock_guard lk(st->answerLock);
  if (st->answered) {
    if (!st->outcome) co_return Status{};
    std::string text = st->outcome->message;
    if (!st->outcome->data.empty()) text += ": " + st->outcome->data;
    co_return Fail(errorWithCode(Error::New(text), st->outcome->code));
  }
  co_return Fail(errorWithCode(Error::New("all rpc request failed"), kErrCodeUnknownError));
}

RPCConfig Snapshot(const RPCConfigInterface* config) {
  return config != nullptr ? RPCConfigOf(*config) : DefaultRPCConfig();
}

// Calls method and decodes its result as T with FromJson (or the given decoder).
template <typename T, typename Decode>
awaitable<Result<T>> CallTyped(Context ctx, std::string method, json params, RPCConfig conf, Decode decode) {
  auto out = std::make_shared<T>();
  RPCResultTarget target = [out, decode](const json& j) -> Status {
    T tmp{};
    if (auto s = decode(j, tmp); !s) return s;
    *out = std::move(tmp);
    return {};
  };
  auto st = co_await RPCCallImpl(std::move(ctx), std::move(method), std::move(params), std::move(target),
                                 std::move(conf));
  if (!st) co_return Fail(st.error());
  co_return std::move(*out);
}

template <typename T>
Status DecodeRecord(const json& j, T& out) {
  return FromJson(j, out);
}

Status DecodeText(const json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Fail(Errorf("json: cannot decode {} into text result", j.type_name()));
  out = j.get<std::string>();
  return {};
}

template <typename T>
Status DecodeNumber(const json& j, T& out) {
  return jsonutil::DecodeInt(j, "result", out);
}

Status DecodeAny(const json& j, json& out) {
  out = j;
  return {};
}

awaitable<Result<Amount>> BalanceFrom(awaitable<Result<BalanceRecord>> call) {
  auto rec = co_await std::move(call);
  if (!rec) co_return Fail(rec.error());
  auto v = chain::common::StringToFixed64(rec->Amount);
  if (!v) co_return Fail(v.error());
  co_return Amount(*v);
}

awaitable<Result<int64_t>> NonceFrom(awaitable<Result<NonceRecord>> call, bool txPool) {
  auto rec = co_await std::move(call);
  if (!rec) co_return Fail(rec.error());
  uint64_t n = rec->Nonce;
  if (txPool && rec->NonceInTxPool > n) n = rec->NonceInTxPool;
  co_return static_cast<int64_t>(n);
}

awaitable<Result<int32_t>> HeightFrom(awaitable<Result<uint32_t>> call) {
  auto h = co_await std::move(call);
  if (!h) co_return Fail(h.error());
  co_return static_cast<int32_t>(*h);
}

awaitable<Result<Subscribers>> SubscribersFrom(awaitable<Result<json>> call, bool meta, bool txPool) {
  auto r = co_await std::move(call);
  if (!r) co_return Fail(r.error());
  co_return ParseSubscribersResult(*r, meta, txPool);
}

Status ReadSubscriberMap(const json& result, const char* member, bool meta, StringMap& out) {
  auto it = result.find(member);
  if (it == result.end()) return Fail(Errorf("getsubscribers result has no \"{}\" member", member));
  const json& v = *it;
  if (meta) {
    if (!v.is_object()) {
      return Fail(Errorf("getsubscribers \"{}\" is {}, expecting an object", member, v.type_name()));
    }
    for (auto e = v.begin(); e != v.end(); ++e) {
      if (!e.value().is_string()) {
        return Fail(Errorf("getsubscribers \"{}\" holds {} meta, expecting text", member, e.value().type_name()));
      }
      out.Set(e.key(), e.value().get<std::string>());
    }
    return {};
  }
  if (!v.is_array()) return Fail(Errorf("getsubscribers \"{}\" is {}, expecting an array", member, v.type_name()));
  for (const auto& e : v) {
    if (!e.is_string()) {
      return Fail(Errorf("getsubscribers \"{}\" holds {}, expecting an address", member, e.type_name()));
    }
    out.Set(e.get<std::string>(), "");
  }
  return {};
}

}  // namespace

Result<Subscribers> ParseSubscribersResult(const json& result, bool meta, bool txPool) {
  if (!result.is_object()) return Fail(Errorf("getsubscribers result is {}, expecting an object", result.type_name()));
  Subscribers s;
  if (auto st = ReadSubscriberMap(result, "subscribers", meta, s.subscribers); !st) return Fail(st.error());
  if (txPool) {
    if (auto st = ReadSubscriberMap(result, "subscribersInTxPool", meta, s.subscribersInTxPool); !st) {
      return Fail(st.error());
    }
  }
  return s;
}

awaitable<Status> RPCCall(Context ctx, std::string method, json params, RPCResultTarget target,
                          const RPCConfigInterface* config) {
  return RPCCallImpl(std::move(ctx), std::move(method), std::move(params), std::move(target), Snapshot(config));
}

awaitable<Result<std::string>> httpPost(Context ctx, std::string url, std::string body, int32_t timeoutMs,
                                        DialContextFunc dial) {
  auto parsed = ParseURL(url);
  if (!parsed) co_return Fail(parsed.error());
  auto [reqCtx, cancel] =
      timeoutMs > 0 ? WithTimeout(ctx, std::chrono::milliseconds(timeoutMs)) : WithCancel(ctx);
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto st = std::make_shared<PostState>();
  uint64_t reg = reqCtx.OnDone([st, strand] { asio::post(strand, [st] { st->Abort(); }); });
  auto task = DoPost(reqCtx, std::move(url), std::move(*parsed), std::move(body), std::move(dial), st);
  auto answer = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  reqCtx.Unregister(reg);
  cancel();
  co_return answer;
}

awaitable<Result<Node>> GetWsAddrContext(Context ctx, std::string clientAddr, const RPCConfigInterface* config) {
  json params = {{"address", std::move(clientAddr)}};
  return CallTyped<Node>(std::move(ctx), "getwsaddr", std::move(params), Snapshot(config), DecodeRecord<Node>);
}

awaitable<Result<NodeState>> GetNodeStateContext(Context ctx, const RPCConfigInterface* config) {
  return CallTyped<NodeState>(std::move(ctx), "getnodestate", json::object(), Snapshot(config),
                              DecodeRecord<NodeState>);
}

awaitable<Result<Amount>> GetBalanceContext(Context ctx, std::string walletAddr, const RPCConfigInterface* config) {
  json params = {{"address", std::move(walletAddr)}};
  return BalanceFrom(CallTyped<BalanceRecord>(std::move(ctx), "getbalancebyaddr", std::move(params),
                                              Snapshot(config), DecodeRecord<BalanceRecord>));
}

awaitable<Result<int64_t>> GetNonceContext(Context ctx, std::string walletAddr, bool txPool,
                                           const RPCConfigInterface* config) {
  json params = {{"address", std::move(walletAddr)}};
  return NonceFrom(CallTyped<NonceRecord>(std::move(ctx), "getnoncebyaddr", std::move(params), Snapshot(config),
                                          DecodeRecord<NonceRecord>),
                   txPool);
}

awaitable<Result<int32_t>> GetHeightContext(Context ctx, const RPCConfigInterface* config) {
  return HeightFrom(CallTyped<uint32_t>(std::move(ctx), "getlatestblockheight", json::object(), Snapshot(config),
                                        DecodeNumber<uint32_t>));
}

awaitable<Result<Subscribers>> GetSubscribersContext(Context ctx, std::string topic, int offset, int limit,
                                                     bool meta, bool txPool, Bytes subscriberHashPrefix,
                                                     const RPCConfigInterface* config) {
  json params = json::object();
  params["topic"] = std::move(topic);
  params["offset"] = offset;
  params["limit"] = limit;
  params["meta"] = meta;
  params["txPool"] = txPool;
  params["subscriberHashPrefix"] = HexEncode(subscriberHashPrefix);
  return SubscribersFrom(CallTyped<json>(std::move(ctx), "getsubscribers", std::move(params), Snapshot(config),
                                         DecodeAny),
                         meta, txPool);
}

awaitable<Result<Subscription>> GetSubscriptionContext(Context ctx, std::string topic, std::string subscriber,
                                                       const RPCConfigInterface* config) {
  json params = {{"topic", std::move(topic)}, {"subscriber", std::move(subscriber)}};
  return CallTyped<Subscription>(std::move(ctx), "getsubscription", std::move(params), Snapshot(config),
                                 DecodeRecord<Subscription>);
}

awaitable<Result<int64_t>> GetSubscribersCountContext(Context ctx, std::string topic, Bytes subscriberHashPrefix,
                                                      const RPCConfigInterface* config) {
  json params = {{"topic", std::move(topic)}, {"subscriberHashPrefix", HexEncode(subscriberHashPrefix)}};
  return CallTyped<int64_t>(std::move(ctx), "getsubscriberscount", std::move(params), Snapshot(config),
                            DecodeNumber<int64_t>);
}

awaitable<Result<Registrant>> GetRegistrantContext(Context ctx, std::string name, const RPCConfigInterface* config) {
  json params = {{"name", std::move(name)}};
  return CallTyped<Registrant>(std::move(ctx), "getregistrant", std::move(params), Snapshot(config),
                               DecodeRecord<Registrant>);
}

namespace {
awaitable<Result<std::string>> Failed(Error e) { co_return Fail(std::move(e)); }
}  // namespace

awaitable<Result<std::string>> SendRawTransactionContext(Context ctx, const chain::transaction::Transaction& tx,
                                                         const RPCConfigInterface* config) {
  auto raw = tx.Marshal();
  if (!raw) return Failed(raw.error());
  json params = {{"tx", HexEncode(*raw)}};
  return CallTyped<std::string>(std::move(ctx), "sendrawtransaction", std::move(params), Snapshot(config),
                                DecodeText);
}

}  // namespace karvel::client
