/*
 * Serves JSON-RPC administration requests that arrive as overlay messages or HTTP posts, and sends
 * such requests as a client. Both channels take the same path: ParseRequest decodes the text, the
 * channel decides the permission bits, handleRequest checks them against the method table and runs
 * the method, and EncodeResponse writes the reply. Methods work on two configurations, the file
 * copy saved by its setters and the merged copy in use; where both change, the file goes first.
 * The table is filled in the constructor and read without a lock, while addrMu_ guards the overlay
 * server's pointer and address.
 */
#include "app/admin/admin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <re2/re2.h>

#include "app/admin/http_server.h"
#include "app/util/util.h"
#include "base/conn.h"
#include "client/jsonutil.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "relay/geo/location.h"
#include "relay/node.h"
#include "relaysession/config.h"

namespace karvel::admin {

using json = nlohmann::json;

namespace {

// A field of the params record: absent or null gives the zero value, as decoding into a record does.
template <typename T>
Result<T> Field(const json& params, const char* key) {
  try {
    if (params.is_null()) return T{};
    // Params of another kind, such as an array, get past this test and make at() throw below, so
    // they end as an error and not as a zero value.
    if (params.is_object() && (!params.contains(key) || params.at(key).is_null())) return T{};
    // bool is an integral type in C++; it is kept out of this branch so that get reads it as a
    // JSON true or false.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // Converting a number that doesn't fit (1e21, 1.5) would be undefined: checked instead.
      T out{};
      if (auto s = client::jsonutil::DecodeInt(params.at(key), key, out); !s) return Fail(s.error());
      return out;
    } else {
      return params.at(key).get<T>();
    }
  } catch (const json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

// An optional list of texts: absent or null gives none.
Result<std::optional<std::vector<std::string>>> OptionalList(const json& params, const char* key) {
  // Params that are no object count as an absent list here, whereas Field reports an error for an
  // array. An empty JSON list is kept apart from an absent one: it gives an engaged optional
  // holding no texts.
  if (!params.is_object() || !params.contains(key) || params.at(key).is_null()) return std::optional<std::vector<std::string>>{};
  try {
    return std::optional<std::vector<std::string>>(params.at(key).get<std::vector<std::string>>());
  } catch (const json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

// An unset list becomes null and an empty one [], so a caller can tell the two apart.
json AddrListJSON(const config::AddrList& l) { return l ? json(*l) : json(nullptr); }

// Keeps unset and empty apart too: nullopt stays nullopt, and an empty list becomes an empty
// array.
std::optional<client::StringArray> ToStringArray(const config::AddrList& l) {
  if (!l) return std::nullopt;
  return client::StringArray(*l);
}

// Stops at the first pattern that fails and names it in the error. An absent list has nothing to
// check and passes.
Status CompileAll(const std::optional<std::vector<std::string>>& list) {
  if (!list) return {};
  for (auto& p : *list) {
    // Quiet keeps RE2 from logging the bad pattern itself, since the error goes back to the
    // caller.
    RE2 re(p, RE2::Quiet);
    if (!re.ok()) return Fail(Errorf("error parsing regexp: {}: `{}`", re.error(), p));
  }
  return {};
}

}  // namespace

// A key that is absent or null keeps the default of rpcReq, so params stay an empty object. A
// method or token of the wrong type fails the request.
Result<rpcReq> ParseRequest(const std::string& text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!j.is_object()) return Fail(Error::New("request is not a JSON object"));
  rpcReq r;
  try {
    if (j.contains("method") && !j["method"].is_null()) r.method = j["method"].get<std::string>();
    if (j.contains("params") && !j["params"].is_null()) r.params = j["params"];
    if (j.contains("token") && !j["token"].is_null()) r.token = j["token"].get<std::string>();
    // An id of another type, such as a number, is passed over instead of failing the request.
    if (j.contains("id") && j["id"].is_string()) r.id = j["id"].get<std::string>();
  } catch (const json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  return r;
}

// Result and error are written just when set, so a method that returns null without an error is
// answered with {}. The replace handler swaps invalid UTF-8 for the replacement character; the
// default handler would throw on it, for example on a log tail cut inside a character.
std::string EncodeResponse(const rpcResp& r) {
  json j = json::object();
  if (!r.result.is_null()) j["result"] = r.result;
  if (!r.error.empty()) j["error"] = r.error;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void to_json(json& j, const localIPJSON& v) { j = json{{"ipv4", v.ipv4}}; }
void from_json(const json& j, localIPJSON& v) {
  if (j.contains("ipv4") && !j["ipv4"].is_null()) j.at("ipv4").get_to(v.ipv4);
}

// The first five keys are written even when empty or false; the other five are left out when
// empty, so readers have to treat them as optional.
void to_json(json& j, const GetInfoJSON& v) {
  j = json::object();
  j["addr"] = v.addr;
  j["localIP"] = v.localIP;
  j["adminHttpApiDisabled"] = v.adminHttpApiDisabled;
  j["version"] = v.version;
  j["vesk"] = v.vesk;
  if (!v.veskServiceName.empty()) j["veskServiceName"] = v.veskServiceName;
  if (!v.veskCountry.empty()) j["veskCountry"] = v.veskCountry;
  if (!v.inPrice.empty()) j["inPrice"] = v.inPrice;
  if (!v.outPrice.empty()) j["outPrice"] = v.outPrice;
  if (!v.tags.empty()) j["tags"] = v.tags;
}

void from_json(const json& j, GetInfoJSON& v) {
  // A key that is absent or null leaves the member as it was, which matches the keys to_json
  // leaves out. A key of the wrong type throws, and the caller has to catch that.
  auto get = [&](const char* k, auto& out) {
    if (j.contains(k) && !j[k].is_null()) j.at(k).get_to(out);
  };
  get("addr", v.addr);
  get("localIP", v.localIP);
  get("adminHttpApiDisabled", v.adminHttpApiDisabled);
  get("version", v.version);
  get("vesk", v.vesk);
  get("veskServiceName", v.veskServiceName);
  get("veskCountry", v.veskCountry);
  get("inPrice", v.inPrice);
  get("outPrice", v.outPrice);
  get("tags", v.tags);
}

Result<localIPJSON> getLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errorf("getifaddrs: {}", std::strerror(errno)));
  localIPJSON out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (!p->ifa_addr) continue;
    // An interface that is down or is the loopback is skipped with its addresses. ifa_addr was
    // tested first because getifaddrs lists interfaces without an address as well.
    if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    if (p->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      out.ipv4.push_back(buf);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
      // Of the IPv6 addresses just the IPv4-mapped ones count, such as ::ffff:10.0.0.5.
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      in_addr v4;
      // The IPv4 part of a mapped address is the last 4 of its 16 bytes, already in network order
      // as inet_ntop expects.
      std::memcpy(&v4, sin6->sin6_addr.s6_addr + 12, 4);
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      out.ipv4.push_back(buf);
    }
  }
  freeifaddrs(list);
  return out;
}

// merged is a plain pointer and is not owned, so it must outlive this object, as must tokens when
// given; without tokens the process-wide store is used. The built-in methods are added here, so a
// later SetMethod of the same name replaces them.
Admin::Admin(Executor ex, std::shared_ptr<config::Config> file, config::Config* merged,
             std::shared_ptr<tunnel::Tunnel> tun, std::string version, TokenStore* tokens)
    : ex_(ex),
      file_(std::move(file)),
      merged_(merged),
      tunnel_(std::move(tun)),
      version_(std::move(version)),
      tokens_(tokens ? tokens : &ProcessTokenStore()) {
  addBuiltinMethods();
}

// methods_ has no lock, and handleRequest reads it from the executor, so methods have to be set
// before a server runs.
void Admin::SetMethod(const std::string& name, uint8_t bits, Method m) { methods_[name] = Entry{bits, std::move(m)}; }

// Empty until the overlay server has its first node connection. The lock is needed because
// StartVYXServer writes the address from its own coroutine.
std::string Admin::AdminAddr() const {
  std::lock_guard lk(addrMu_);
  return adminAddr_;
}

namespace {

awaitable<Result<json>> mGetLocalIP(Admin&, const json&) {
  auto ips = getLocalIP();
  if (!ips) co_return Fail(ips.error());
  co_return json(*ips);
}

awaitable<Result<json>> mGetAddrs(Admin& a, const json&) {
  co_return json{{"acceptAddrs", AddrListJSON(a.File()->GetAcceptAddrs())},
                 {"adminAddrs", AddrListJSON(a.File()->GetAdminAddrs())}};
}

enum class AddrOp { Set, Add, Remove };

// Shared body of setAddrs, addAddrs and removeAddrs. A list that is absent or null is left alone,
// so {"adminAddrs": ["root"]} changes just the admin list. The reply holds both lists as they
// stand afterwards.
awaitable<Result<json>> mChangeAddrs(Admin& a, const json& params, AddrOp op) {
  auto accept = OptionalList(params, "acceptAddrs");
  if (!accept) co_return Fail(accept.error());
  auto adminList = OptionalList(params, "adminAddrs");
  if (!adminList) co_return Fail(adminList.error());
  // Every pattern must compile before anything changes: a bad one saved would stop the next start.
  if (auto s = CompileAll(*accept); !s) co_return Fail(s.error());
  if (auto s = CompileAll(*adminList); !s) co_return Fail(s.error());
  auto file = a.File();
  auto apply = [&](const std::optional<std::vector<std::string>>& l, bool isAccept) -> Status {
    if (!l) return {};
    switch (op) {
      case AddrOp::Set: return isAccept ? file->SetAcceptAddrs(*l) : file->SetAdminAddrs(*l);
      case AddrOp::Add: return isAccept ? file->AddAcceptAddrs(*l) : file->AddAdminAddrs(*l);
      case AddrOp::Remove: return isAccept ? file->RemoveAcceptAddrs(*l) : file->RemoveAdminAddrs(*l);
    }
    return {};
  };
  // A list whose save failed keeps its old value (the setter takes the change back); the caller
  // is told, since the change would be gone at the next start.
  Status saved = apply(*accept, true);
  // A failed accept list stops the admin list from being tried, so the error reported is the first
  // one.
  if (saved) saved = apply(*adminList, false);
  if (!saved) log::Printf("Save config error: {}", saved.error());
  // This runs even after a failed save: the accept list may have been saved before the admin list
  // failed, and the tunnel has to follow it. The tunnel gets the whole current list, not the
  // change.
  if (auto t = a.GetTunnel()) {
    if (auto s = t->SetAcceptAddrs(ToStringArray(file->GetAcceptAddrs())); !s) co_return Fail(s.error());
  }
  if (!saved) co_return Fail(saved.error());
  co_return co_await mGetAddrs(a, params);
}

// An absent "disable" reads as false and so turns the HTTP API on. Once it is off, the HTTP
// handler turns requests away before they reach this method, so it has to be turned on again over
// the overlay.
awaitable<Result<json>> mSetAdminHttpApi(Admin& a, const json& params) {
  auto d = Field<bool>(params, "disable");
  if (!d) co_return Fail(d.error());
  // Unsaved, the switch would flip back at the next start: change neither copy then.
  if (auto s = a.File()->SetAdminHTTPAPI(*d); !s) co_return Fail(s.error());
  if (auto s = a.Merged()->SetAdminHTTPAPI(*d); !s) co_return Fail(s.error());
  co_return json("success");
}

awaitable<Result<json>> mGetSeed(Admin& a, const json&) { co_return json(a.Merged()->Seed); }

// Changes the file copy alone. The merged copy keeps the seed in use, so getSeed still gives the
// old one after a successful call.
awaitable<Result<json>> mSetSeed(Admin& a, const json& params) {
  auto seed = Field<std::string>(params, "seed");
  if (!seed) co_return Fail(seed.error());
  if (auto s = a.File()->SetSeed(*seed); !s) co_return Fail(s.error());
  co_return json("success");
}

// Gives the tail of the log, cut first to the configured limit and then to the caller's maxSize.
// With 5000 bytes, a limit of 1000 and maxSize 100, the last 100 bytes remain. Without a log file
// name the answer is an empty text.
awaitable<Result<json>> mGetLog(Admin& a, const json& params) {
  int64_t maxSize = 0;
  // The contains test has to come first: operator[] on a const object is undefined for a missing
  // key.
  if (params.is_object() && params.contains("maxSize") && !params["maxSize"].is_null()) {
    auto m = Field<int64_t>(params, "maxSize");
    if (!m) co_return Fail(m.error());
    maxSize = *m;
  }
  const std::string path = a.Merged()->LogFileName;
  if (path.empty()) co_return json("");
  int64_t limit = a.Merged()->LogAPIResponseSize;
  // The path is captured by value because the read runs in the pool, away from this coroutine;
  // blocking file access on the executor would hold up other coroutines.
  auto read = [path]() -> Result<std::string> {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto text = co_await RunInPool(std::move(read));
  if (!text) co_return Fail(text.error());
  std::string s = std::move(*text);
  // Zero or less means no limit. Without the test for > 0, a limit of 0 would cut the text to
  // nothing. The cut counts bytes, so it can split a multi-byte character.
  if (limit > 0 && static_cast<size_t>(limit) < s.size()) s = s.substr(s.size() - limit);
  if (maxSize > 0 && static_cast<size_t>(maxSize) < s.size()) s = s.substr(s.size() - maxSize);
  co_return json(json::string_t(s));
}

// Nobody awaits this coroutine, so its error can just be logged. Taking the shared_ptr by value
// keeps the client alive until the rotation ends.
awaitable<void> rotateVeskExits(std::shared_ptr<tunnel::VeskControl> vesk) {
  if (auto st = co_await vesk->RotateAll(); !st) {
    log::Printf("Rotate vesk exits error: {}", EscapeForLog(st.error().Message()));
  }
}

// Replaces the whole setting: a field left out reads as empty and clears the old value. The six
// fields are decoded before the first change, so a wrong type in the last one leaves both copies
// untouched.
awaitable<Result<json>> mSetVeskConfig(Admin& a, const json& params) {
  using List = std::vector<std::string>;
  auto serviceName = Field<std::string>(params, "serviceName");
  if (!serviceName) co_return Fail(serviceName.error());
  auto country = Field<List>(params, "country");
  if (!country) co_return Fail(country.error());
  auto allowVyx = Field<List>(params, "allowVyxAddr");
  if (!allowVyx) co_return Fail(allowVyx.error());
  auto disallowVyx = Field<List>(params, "disallowVyxAddr");
  if (!disallowVyx) co_return Fail(disallowVyx.error());
  auto allowIp = Field<List>(params, "allowIp");
  if (!allowIp) co_return Fail(allowIp.error());
  auto disallowIp = Field<List>(params, "disallowIp");
  if (!disallowIp) co_return Fail(disallowIp.error());

  // The file copy comes first, so when its save fails the merged copy is not reached. The raw
  // pointer from File() stays valid because the Admin holds the same object.
  for (config::Config* c : {a.File().get(), a.Merged()}) {
    if (auto st = c->SetVeskConfig(*serviceName, *country, *allowVyx, *disallowVyx, *allowIp, *disallowIp); !st) {
      co_return Fail(st.error());
    }
  }

  // Without a tunnel or a relay-session client, the stored settings are the whole effect.
  auto vesk = a.GetTunnel() ? a.GetTunnel()->VeskClient() : nullptr;
  if (vesk) {
    // Items are taken whole here, unlike the options, which are split at commas.
    relaysession::Config conf;
    auto ipFilter = std::make_shared<relay::geo::IPFilter>();
    for (const auto& c : *country) ipFilter->Allow.push_back(relay::geo::Location{.CountryCode = c});
    for (const auto& ip : *allowIp) ipFilter->Allow.push_back(relay::geo::Location{.IP = ip});
    for (const auto& ip : *disallowIp) ipFilter->Disallow.push_back(relay::geo::Location{.IP = ip});
    conf.VeskIPFilter = std::move(ipFilter);
    auto vyxFilter = std::make_shared<relay::VyxFilter>();
    for (const auto& addr : *allowVyx) vyxFilter->Allow.push_back(relay::VyxClient{.Address = addr});
    for (const auto& addr : *disallowVyx) vyxFilter->Disallow.push_back(relay::VyxClient{.Address = addr});
    conf.VeskVyxFilter = std::move(vyxFilter);
    conf.VeskServiceName = *serviceName;
    // A refusal here comes after both copies have changed: the caller gets the error, the new
    // settings stay stored, and no rotation starts.
    if (auto st = vesk->SetConfig(conf); !st) co_return Fail(st.error());
    // Every exit is replaced; that takes a while, and the answer does not wait for it.
    Spawn(a.GetExecutor(), rotateVeskExits(vesk), "vesk exit rotation");
  }
  co_return json("success");
}

// The in and out prices of each public relay address that has an IP, in order.
void addVeskPrices(const tunnel::Tunnel& t, GetInfoJSON& info) {
  auto addrs = t.VeskPubAddrs();
  if (!addrs || !addrs->Addrs) return;
  for (const auto& a : *addrs->Addrs) {
    // A skipped address is missing from both lists, so the same index in inPrice and outPrice
    // belongs to the same address.
    if (!a || a->IP.empty()) continue;
    info.inPrice.push_back(a->InPrice);
    info.outPrice.push_back(a->OutPrice);
  }
}

}  // namespace

// The second argument says who may call a method: 7 admits accepted senders, admins and the web,
// and 6 leaves out senders that are merely accepted. The read-only methods with 7 disclose no
// seed, token, log or address list.
void Admin::addBuiltinMethods() {
  SetMethod("getLocalIP", 7, mGetLocalIP);
  SetMethod("getInfo", 7, [](Admin& a, const json&) -> awaitable<Result<json>> {
    GetInfoJSON info;
    if (a.tunnel_) info.addr = a.tunnel_->From();
    auto ips = getLocalIP();
    if (!ips) co_return Fail(ips.error());
    info.localIP = *ips;
    info.adminHttpApiDisabled = a.merged_->DisableAdminHTTPAPI;
    info.version = a.version_;
    info.vesk = a.merged_->Vesk;
    std::tie(info.veskServiceName, info.veskCountry) = a.merged_->GetVeskServiceAndCountry();
    info.tags = a.merged_->Tags;
    if (a.tunnel_) addVeskPrices(*a.tunnel_, info);
    // The hook runs last, on a filled record, so it can overwrite what was set above as well as
    // add to it.
    if (a.infoHook_) a.infoHook_(info);
    co_return json(info);
  });
  SetMethod("getBalance", 7, [](Admin& a, const json&) -> awaitable<Result<json>> {
    // A balance function that was set takes precedence over the tunnel's account.
    if (a.balance_) {
      auto b = co_await a.balance_();
      if (!b) co_return Fail(b.error());
      co_return json(*b);
    }
    // By default the balance of the tunnel's multi-client account.
    auto mc = a.tunnel_ ? a.tunnel_->GetMultiClient() : nullptr;
    if (!mc) co_return Fail(Error::New("balance query is not available"));
    auto b = co_await mc->Balance();
    if (!b) co_return Fail(b.error());
    co_return json(b->String());
  });
  SetMethod("getAdminToken", 6, [](Admin& a, const json&) -> awaitable<Result<json>> {
    std::string addr = a.AdminAddr();
    // Without an overlay address there is nowhere to use the token, so the result is null and the
    // encoded reply is {}.
    if (addr.empty()) co_return json(nullptr);
    co_return json{{"addr", addr}, {"token", a.tokens_->GetCurrentToken()}};
  });
  SetMethod("getAddrs", 6, mGetAddrs);
  SetMethod("setAddrs", 6, [](Admin& a, const json& p) { return mChangeAddrs(a, p, AddrOp::Set); });
  SetMethod("addAddrs", 6, [](Admin& a, const json& p) { return mChangeAddrs(a, p, AddrOp::Add); });
  SetMethod("removeAddrs", 6, [](Admin& a, const json& p) { return mChangeAddrs(a, p, AddrOp::Remove); });
  SetMethod("setAdminHttpApi", 6, mSetAdminHttpApi);
  SetMethod("getSeed", 6, mGetSeed);
  SetMethod("setSeed", 6, mSetSeed);
  SetMethod("setVeskConfig", 6, mSetVeskConfig);
  SetMethod("getLog", 6, mGetLog);
}

// One common bit is enough: bits 6 with perm 4 gives 4 and runs, bits 6 with perm 1 gives 0 and is
// denied. An unknown method gets the same text as a forbidden one, so the reply doesn't tell which
// names exist.
awaitable<rpcResp> Admin::handleRequest(rpcReq req, uint8_t perm) {
  rpcResp resp;
  auto it = methods_.find(req.method);
  if (it == methods_.end() || (it->second.bits & perm) == 0) {
    resp.error = "permission denied";
    co_return resp;
  }
  // The copy lives in this coroutine's frame. The captures of a coroutine lambda live in the
  // callable, so it has to last until the await ends, even if the table entry is replaced
  // meanwhile.
  Method fn = it->second.fn;
  auto r = co_await fn(*this, req.params);
  if (!r) resp.error = r.error().Message();
  else resp.result = std::move(*r);
  co_return resp;
}

// ---- overlay server ----

awaitable<void> Admin::serveMessage(std::shared_ptr<client::Message> msg) {
  // Parsing comes before the permission check because the token is part of the request. A message
  // that can't be parsed gets no reply, just a log line.
  std::string data(msg->Data.begin(), msg->Data.end());
  auto req = ParseRequest(data);
  if (!req) {
    log::Printf("Unmarshal client request error: {}", EscapeForLog(req.error().Message()));
    co_return;
  }
  uint8_t perm = 0;
  // The lists are read anew for each message, so a change by setAddrs counts from the next message
  // on.
  auto accept = file_->GetAcceptAddrs();
  auto adminList = file_->GetAdminAddrs();
  // The two checks add up: a sender that matches both lists gets 1 | 2 = 3. A valid token gives
  // the admin bit whatever the sender's address, and an unset list matches nobody.
  if (accept && util::MatchRegex(*accept, msg->Src)) perm |= kPermAccepted;
  if ((adminList && util::MatchRegex(*adminList, msg->Src)) || (!req->token.empty() && tokens_->IsValid(req->token)))
    perm |= kPermAdmin;
  if (perm == 0) {
    log::Printf("Ignore authorized message from {}", EscapeForLog(msg->Src));
    co_return;
  }
  auto resp = co_await handleRequest(std::move(*req), perm);
  auto s = co_await msg->ReplyText(EncodeResponse(resp));
  if (!s) log::Printf("Send reply error: {}", EscapeForLog(s.error().Message()));
}

awaitable<Status> Admin::StartVYXServer(client::Account account, std::string identifier,
                                        const client::ClientConfig* conf) {
  auto mc = co_await client::NewMultiClient(account, identifier, 4, false, conf);
  if (!mc) co_return Fail(mc.error());
  auto server = *mc;
  {
    // Published before the wait for a node, so that StopVYXServer can close a client that is still
    // connecting.
    std::lock_guard lk(addrMu_);
    vyxServer_ = server;
  }
  co_await server->OnNodeConnect->Next();
  {
    // From here on AdminAddr, and with it getAdminToken, gives an address.
    std::lock_guard lk(addrMu_);
    adminAddr_ = server->Address();
  }
  // Messages are served one after another, so a slow method delays those behind it. The loop ends
  // when the queue gives no message, as it does once the client is closed.
  for (;;) {
    auto m = co_await server->OnMessage->Next();
    if (!m) break;
    co_await serveMessage(*m);
  }
  co_return Status{};
}

void Admin::StopVYXServer() {
  // The pointer is copied under the lock and closed outside it, so Close does not run while
  // AdminAddr callers wait. Before the server exists this does nothing.
  std::shared_ptr<client::MultiClient> server;
  {
    std::lock_guard lk(addrMu_);
    server = vyxServer_;
  }
  if (server) server->Close();
}

// ---- HTTP server ----

struct Admin::Web {
  explicit Web(WebLimits limits) : server(limits) {}
  LimitedServer server;
  // The address really bound, written before the thread starts. Run needs the actual port to take
  // the same one again, even when port 0 was asked for.
  std::string host;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and waited for through cv; done is atomic instead because the destructor polls
  // it without the lock.
  bool stopping = false;
  std::atomic<bool> done{false};

  // Serves until Stop. The framework's accept loop ends at an accept error it doesn't expect
  // (other than running out of descriptors); that must not end the API for good, so the same
  // address is taken again after a pause.
  void Run() {
    // The first round skips binding, as StartWebServer has bound the socket already and reported
    // any error to its caller.
    bool bind = false;
    for (;;) {
      if (bind) {
        std::unique_lock lk(mu);
        if (stopping) return;
        if (!server.bind_to_port(host, port)) {
          log::Printf("Admin HTTP server can't listen on {} again, retrying in 1s", JoinHostPort(host, port));
          if (cv.wait_for(lk, std::chrono::seconds(1), [&] { return stopping; })) return;
          continue;
        }
        bind = false;
      }
      // Blocks while the server accepts. A true result counts as an ordinary end, a false one as a
      // failed accept loop, which is retried unless a stop was asked for.
      bool stopped = server.listen_after_bind();
      std::unique_lock lk(mu);
      if (stopping || stopped) return;
      log::Printf("Admin HTTP server stopped accepting on {}, listening again in 1s", JoinHostPort(host, port));
      if (cv.wait_for(lk, std::chrono::seconds(1), [&] { return stopping; })) return;
      bind = true;
    }
  }

  ~Web() {
    {
      // Set under mu before the wake-up, so Run either sees it at its next check or is woken from
      // its one-second pause, and does not listen again.
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
    // The framework's stop does nothing until its accept loop runs, so a stop that comes too
    // early is repeated until the loop is gone.
    while (!done.load()) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The text can hold bytes taken from a request, so invalid UTF-8 is replaced instead of letting
// dump throw.
void JSONError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The static folders of the web root, each served with everything below it.
constexpr const char* kStaticDirs[] = {"/static", "/_nuxt", "/img", "/zh", "/zh-TW"};

}  // namespace

Status Admin::StartWebServer(const std::string& listenAddr) {
  auto hp = SplitHostPort(listenAddr);
  if (!hp) return Fail(hp.error());
  int port = 0;
  try {
    port = std::stoi(hp->second);
  } catch (...) {
    return Fail(Errorf("listen tcp {}: invalid port", listenAddr));
  }
  auto web = std::make_shared<Web>(webLimits_);
  auto& svr = web->server;
  // The handlers below keep copies of this value, so a later change of WebRootPath affects just
  // the next start.
  const std::string root = merged_->WebRootPath;
  svr.set_pre_routing_handler([root](const httplib::Request& req, httplib::Response& res) {
    // A NUL cut short would name another file than the one asked for.
    if (req.path.find('\0') != std::string::npos) {
      JSONError(res, 400, "invalid path");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The static folders are served by the framework, which follows symbolic links; a file whose
    // real place is outside the web root is not served.
    if (req.method == "GET" || req.method == "HEAD") {
      for (const char* dir : kStaticDirs) {
        std::string mount = dir;
        if (req.path.compare(0, mount.size(), mount) != 0) continue;
        std::string file = root + mount + "/" + req.path.substr(mount.size());
        // For a folder the framework serves its index.html, so that is the file whose real place
        // has to be checked.
        if (file.back() == '/') file += "index.html";
        if (!InsideRoot(root, file)) {
          res.status = 404;
          return httplib::Server::HandlerResponse::Handled;
        }
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // The line is built whole and written in one call, so lines from several server threads don't
    // mix. Method and path come from the client and are escaped first.
    std::string line = fmt::format("[HTTP] {} | {} | {} | {} {}\n", res.status, req.remote_addr,
                                   EscapeForLog(req.method), EscapeForLog(req.path), "");
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    // An exception from a method reaches this point through the future in the post handler. The
    // client gets a fixed text without the exception's message.
    res.status = 500;
    res.set_content("{\"error\":\"internal server error\"}", "application/json");
  });
  const std::string listenHost = hp->first;
  svr.Post("/rpc/admin", [this, listenHost](const httplib::Request& req, httplib::Response& res) {
    // A page whose name its owner points at this machine (DNS rebinding) is same-origin with this
    // server in the browser's eyes; only the name in Host tells it apart.
    if (!HostAllowed(req.get_header_value("Host"), listenHost)) {
      JSONError(res, 403, "host not allowed");
      return;
    }
    // A page of any other site can make a visitor's browser post here without this server's
    // consent (a form, a no-cors fetch with a text body); browsers name the page's origin, so
    // only this server's own pages and clients that are not browsers are served.
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
      res.status = 403;
      res.set_content("{\"error\":\"cross-origin request refused\"}", "application/json");
      return;
    }
    // Browsers send a JSON body across origins only after asking the server first, which this
    // server never grants; the text and form types they send without asking are refused.
    if (!IsJSONContentType(req.get_header_value("Content-Type"))) {
      JSONError(res, 415, "content type must be application/json");
      return;
    }
    auto r = ParseRequest(req.body);
    if (!r) {
      res.status = 400;
      res.set_content(json{{"error", r.error().Message()}}.dump(-1, ' ', false, json::error_handler_t::replace),
                      "application/json");
      return;
    }
    // Tested per request, so the switch acts at once without a restart. The answer keeps status
    // 200, and a body that can't be parsed has already been answered with 400.
    if (merged_->DisableAdminHTTPAPI) {
      res.set_content("{\"error\":\"Web API is disabled\"}", "application/json");
      return;
    }
    // The web channel grants its own bit and nothing else; a token in the body is not looked at
    // here. The method runs on the executor while get() blocks this server thread, so other
    // threads must be running the executor.
    auto fut = asio::co_spawn(ex_, handleRequest(std::move(*r), kPermWeb), asio::use_future);
    res.set_content(EncodeResponse(fut.get()), "application/json");
  });
  // Builds a handler for one fixed file under the web root. The file is opened anew per request,
  // so a changed file is served without a restart.
  auto serveFile = [root](const std::string& name) {
    return [root, name](const httplib::Request&, httplib::Response& res) {
      std::string path = root + "/" + name;
      std::ifstream f;
      // A path that leads outside the root is not opened at all and so ends in the same 404 as a
      // missing file.
      if (InsideRoot(root, path)) f.open(path, std::ios::binary);
      if (!f.is_open() || !f) {
        res.status = 404;
        return;
      }
      std::ostringstream ss;
      ss << f.rdbuf();
      std::string ext = name.substr(name.rfind('.') + 1);
      const char* type = ext == "html" ? "text/html" : ext == "js" ? "application/javascript" : "image/x-icon";
      res.set_content(ss.str(), type);
    };
  };
  svr.Get("/", serveFile("index.html"));
  svr.Get("/favicon.ico", serveFile("favicon.ico"));
  svr.Get("/sw.js", serveFile("sw.js"));
  // The result is not checked, so a web root that lacks some of these folders still starts.
  for (const char* dir : kStaticDirs) svr.set_mount_point(dir, root + dir);
  // Just the bind uses the replacement: listenHost stays empty for the Host check, where it stands
  // for listening on every address.
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  // Both forms end in the port really bound, or a negative number on failure. Port 0 lets the
  // system choose, and WebPort then tells which one it was.
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Fail(Errorf("listen tcp {}: bind failed", listenAddr));
  webPort_ = bound;
  web->host = host;
  web->port = bound;
  // The thread gets a plain pointer. A shared one would keep the object alive from its own thread,
  // and StopWebServer would then never reach the destructor.
  web->thread = std::thread([web = web.get()] {
    web->Run();
    web->done = true;
  });
  web_ = web;
  return {};
}

// Drops the last reference, so the destructor runs here and blocks until the server thread has
// ended.
void Admin::StopWebServer() { web_.reset(); }

// ---- administration client ----

awaitable<Result<std::unique_ptr<Client>>> Client::NewClient(client::Account account, const client::ClientConfig* conf) {
  auto mc = co_await client::NewMultiClient(account, config::RandomIdentifier(), 4, false, conf);
  if (!mc) co_return Fail(mc.error());
  // The client is handed out after its first node connection, so a call right after creation has a
  // node to send through.
  co_await (*mc)->OnNodeConnect->Next();
  auto c = std::make_unique<Client>();
  c->mc_ = *mc;
  co_return c;
}

// Sends up to three times and waits replyTimeout_ after each send, so with the default of 10 s
// silence takes about 30 s to fail. A request whose reply was lost is sent again, so the far end
// may run the method twice.
awaitable<Status> Client::RPCCall(std::string remoteAddr, std::string method, json params, json& result) {
  // The request carries no token, so the far end decides by the sender's address alone.
  json req = {{"id", "karvel"}, {"method", method}, {"params", params}};
  std::string text = req.dump(-1, ' ', false, json::error_handler_t::replace);
  client::Bytes bytes(text.begin(), text.end());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto dests = client::NewStringArray(remoteAddr);
    auto holder = co_await mc_->SendBinary(std::move(dests), bytes);
    if (!holder) co_return Fail(holder.error());
    auto reply = co_await (*holder)->NextWithTimeout(static_cast<int32_t>(replyTimeout_.count()));
    // Just a missing reply leads to another attempt; a failed send or an unreadable reply ends the
    // call at once.
    if (!reply || !*reply) continue;
    std::string data((*reply)->Data.begin(), (*reply)->Data.end());
    json j;
    try {
      j = json::parse(data);
    } catch (const json::exception& e) {
      co_return Fail(Error::New(e.what()));
    }
    // An empty error text counts as success, in line with EncodeResponse, which leaves it out.
    if (j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty())
      co_return Fail(Error::New(j["error"].get<std::string>()));
    // EncodeResponse leaves out a null result, so an absent one is turned back into null here.
    result = j.contains("result") ? j["result"] : json(nullptr);
    co_return Status{};
  }
  co_return Fail(Error::New("wait for reply timeout"));
}

// Conversion happens outside RPCCall, so its exceptions are caught here. Keys missing from the
// reply leave their members at the default.
awaitable<Result<GetInfoJSON>> Client::GetInfo(std::string remoteAddr) {
  json result;
  auto s = co_await RPCCall(std::move(remoteAddr), "getInfo", json(nullptr), result);
  if (!s) co_return Fail(s.error());
  try {
    co_return result.get<GetInfoJSON>();
  } catch (const json::exception& e) {
    co_return Fail(Error::New(e.what()));
  }
}

}  // namespace karvel::admin
