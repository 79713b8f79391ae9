/*
 * Runs the connection side of a client: it finds a node, opens a WebSocket to it, registers, keeps
 * the link alive and replaces it when it fails. NewClient starts the reconnect and purge tasks and
 * then connects; connectToNode gives each connection a read loop, a ping task and a registration
 * task that share one ConnState. The read loop passes frames to handleMessage, and challenge
 * answers travel from there to authSender through that ConnState's channel. Failures and
 * redirections go through signalReconnect to the task in handleReconnect. Close sets the closed
 * flag first and then wakes the waiting tasks, which check it.
 */
#include "client/client.h"

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "chain/crypto/ed25519.h"
#include "chain/crypto/extra25519.h"
#include "chain/crypto/hash.h"
#include "chain/errcode/errcode.h"
#include "chain/util/address/address.h"
#include "client/errors.h"
#include "client/jsonutil.h"
#include "client/rand.h"
#include "client/rpc.h"

namespace karvel::client {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadTimeout = 10s;   // without a frame or pong for this long the node is gone
// Must stay below kReadTimeout: on a quiet link the ping goes out after 8 s and its pong has about
// 2 s left to move the 10 s read deadline.
constexpr auto kPingInterval = 8s;
constexpr auto kAuthWait = 5s;       // how long the registration waits for a challenge
constexpr std::size_t kMaxReadBytes = 4194304;

std::string ToStr(chain::common::ByteSpan b) { return std::string(b.begin(), b.end()); }

// Error texts can quote what a node or seed sent, such as a node address, so they are escaped
// before printing.
void LogError(const Error& e) { log::Println(EscapeForLog(e.Message())); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// ReplyCache

bool ReplyCache::Add(const std::string& id, std::shared_ptr<client::OnMessage> holder) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  auto it = entries_.find(id);
  // An expired entry that Purge has not reached yet does not block its id; it is replaced below.
  if (it != entries_.end() && it->second.expiry > now) return false;
  // The source list starts empty, so TakeReply refuses every sender until AllowSources has named
  // some.
  entries_[id] = Entry{std::move(holder), now + lifetime_, {}};
  return true;
}

// Has an effect only after Add, while the entry lives. Repeated calls extend the list, and an
// address already in it is not stored twice.
void ReplyCache::AllowSources(const std::string& id, const std::vector<std::string>& sources) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.expiry <= std::chrono::steady_clock::now()) return;
  auto& allowed = it->second.sources;
  for (const auto& s : sources) {
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) allowed.push_back(s);
  }
}

std::shared_ptr<client::OnMessage> ReplyCache::TakeReply(const std::string& id, const std::string& src) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  const auto& allowed = it->second.sources;
  // Checked before anything is removed, so a reply from a stranger cannot use up the entry.
  if (std::find(allowed.begin(), allowed.end(), src) == allowed.end()) return nullptr;
  auto e = std::move(it->second);
  entries_.erase(it);
  // The entry has already left the map, so Purge can no longer find it; the holder must be closed
  // here or its waiter would stay asleep.
  if (e.expiry <= std::chrono::steady_clock::now()) {
    e.holder->Close();
    return nullptr;
  }
  return e.holder;
}

// Ignores the source list. Null can also mean that an expired entry was just removed and its
// holder closed.
std::shared_ptr<client::OnMessage> ReplyCache::Take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto e = std::move(it->second);
  entries_.erase(it);
  if (e.expiry <= std::chrono::steady_clock::now()) {
    e.holder->Close();
    return nullptr;
  }
  return e.holder;
}

void ReplyCache::Purge() {
  // Holders are gathered under the lock and closed after it is released, so waking their waiters
  // does not happen with mu_ held.
  std::vector<std::shared_ptr<client::OnMessage>> expired;
  {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.expiry <= now) {
        expired.push_back(std::move(it->second.holder));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Nobody will answer any more: wake whoever waits on these.
  for (auto& h : expired) h->Close();
}

void ReplyCache::Clear() {
  std::map<std::string, Entry> all;
  {
    std::lock_guard lk(mu_);
    // The swap empties the map in one step, which lets the holders be closed without the lock.
    all.swap(entries_);
  }
  for (auto& [id, e] : all) e.holder->Close();
}

std::size_t ReplyCache::Size() const {
  std::lock_guard lk(mu_);
  // Includes expired entries that have not been purged yet.
  return entries_.size();
}

// ---------------------------------------------------------------------------------------------
// SharedKeyCache

std::optional<SharedKey> SharedKeyCache::Get(const Bytes& peer) {
  std::lock_guard lk(mu_);
  auto it = index_.find(peer);
  if (it == index_.end()) return std::nullopt;
  // Splicing moves the list node without invalidating iterators, so index_ needs no update. A
  // lookup therefore changes the order, which is why even Get needs the exclusive lock.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void SharedKeyCache::Put(const Bytes& peer, const SharedKey& key) {
  std::lock_guard lk(mu_);
  // A known peer keeps its list node; adding a second one would leave a node that index_ no longer
  // points to.
  if (auto it = index_.find(peer); it != index_.end()) {
    it->second->second = key;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(peer, key);
  index_[peer] = order_.begin();
  // A capacity of 0 counts as 1, so the key just added survives. With capacity 2, adding A, B and
  // C in turn gives the order C, B, A, and A is dropped.
  while (order_.size() > std::max<std::size_t>(capacity_, 1)) {
    sodium_memzero(order_.back().second.data(), order_.back().second.size());
    // The index entry goes before the list node, because its key is read from the node that
    // pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::size_t SharedKeyCache::Size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

// ---------------------------------------------------------------------------------------------
// Construction

struct Client::ConnState {
  // Ends when readLoop calls raise on its way out; pingLoop sleeps on it and so stops together
  // with the read loop.
  Context done = Context::Background();
  CancelFunc raise;
  // The answer to this connection's challenge. It belongs to this connection alone: an answer
  // signs the challenge of the node that asked, so a late or second one is useless anywhere else
  // (another node would refuse it, and a refused registration closes the client).
  std::shared_ptr<Channel<stSaltAndSignature>> challenge;
};

// Derives the keys and the address and creates the channels, but starts no task: the tasks need a
// shared pointer to the client, which exists only after construction.
Client::Client(Executor ex, const client::Account& account, std::string identifier, ClientConfig config)
    : ex_(ex), strand_(asio::make_strand(ex)), config_(std::move(config)), account_(account) {
  publicKey_ = Bytes(account_.PubKey().begin(), account_.PubKey().end());
  // A private key shorter than 64 bytes leaves the rest of this buffer zero, and a longer one is
  // cut. The copy is wiped once the curve key has been derived.
  std::array<uint8_t, 64> priv{};
  std::copy_n(account_.PrivKey().begin(), std::min<size_t>(64, account_.PrivKey().size()), priv.begin());
  chain::crypto::PrivateKeyToCurve25519(curveSecretKey_, priv);
  sodium_memzero(priv.data(), priv.size());
  address_ = chain::address::MakeAddressString(publicKey_, identifier);
  auto id = chain::crypto::Sha256(chain::common::AsBytes(address_));
  addressID_ = std::string(id.begin(), id.end());

  OnConnect = std::make_shared<client::OnNodeConnect>(ex_, 1);
  // A negative length becomes 0; converted directly, -1 would turn into the largest size_t.
  OnMessage = std::make_shared<client::OnMessage>(ex_, static_cast<std::size_t>(std::max(config_.MsgChanLen, 0)));
  // The inner optional may be empty, meaning that any node will do. That differs from an empty
  // result of Receive, which means the channel was closed.
  reconnectChan_ = std::make_shared<Channel<std::optional<Node>>>(strand_, 1);
  responseChannels_ = std::make_unique<ReplyCache>(std::chrono::milliseconds(config_.MsgCacheExpiration));
  auto [ctx, cancel] = WithCancel(Context::Background());
  closeCtx_ = ctx;
  closeCancel_ = cancel;
}

Client::~Client() {
  // The tasks hold shared pointers of their own, so dropping the last outside pointer does not end
  // a running client; Close does.
  if (closeCancel_) closeCancel_();
}

awaitable<Result<std::shared_ptr<Client>>> Client::NewClient(Executor ex, const client::Account& account,
                                                             std::string identifier,
                                                             const ClientConfig* config) {
  auto merged = MergeClientConfig(config);
  if (!merged) co_return Fail(merged.error());
  auto resolvers = FullResolvers(merged->Resolvers);
  if (!resolvers) co_return Fail(resolvers.error());
  WalletConfig wc;
  wc.SeedRPCServerAddr = merged->SeedRPCServerAddr;
  auto wallet = NewWallet(account, &wc);
  if (!wallet) co_return Fail(wallet.error());
  // Everything that can fail without a network has been done by now, so those errors return with
  // no task to stop.
  auto c = std::shared_ptr<Client>(new Client(ex, account, std::move(identifier), std::move(*merged)));
  c->resolvers_ = std::move(*resolvers);
  c->wallet_ = std::move(*wallet);
  // Started before the first connection, because signalReconnect drops a signal when this task is
  // not waiting for one.
  Spawn(c->strand_, handleReconnect(c), "client reconnect");
  Spawn(c->strand_, purgeLoop(c), "client reply cache purge");
  // The caller may run on another executor, so the connecting is moved to the strand and awaited
  // from here.
  auto st = co_await asio::co_spawn(c->strand_, c->connect(c->config_.ConnectRetries, std::nullopt),
                                    asio::use_awaitable);
  if (!st) {
    // Never handed out, so nobody else would end its tasks.
    c->Close();
    co_return Fail(st.error());
  }
  co_return c;
}

// ---------------------------------------------------------------------------------------------
// Accessors

bool Client::IsClosed() const {
  std::shared_lock lk(lock_);
  return isClosed_;
}

std::optional<Node> Client::GetNode() const {
  std::shared_lock lk(lock_);
  return node_;
}

std::shared_ptr<WsConn> Client::GetConn() const {
  std::shared_lock lk(lock_);
  return conn_;
}

Bytes Client::PubKey() const { return publicKey_; }
Bytes Client::Seed() const { return account_.Seed(); }

std::string Client::SigChainBlockHash() const {
  std::shared_lock lk(lock_);
  return sigChainBlockHash_;
}

RPCConfig Client::NodeRPCConfig() const {
  // connectToNode changes the wallet's seed list under the exclusive side of this lock.
  std::shared_lock lk(lock_);
  return RPCConfigOf(wallet_->Config());
}

std::vector<RPCConfig> Client::QueryRPCConfigs() const {
  std::vector<RPCConfig> out;
  {
    std::shared_lock lk(lock_);
    // The list is empty when the current node's probe did not succeed; then only the client's own
    // settings are returned.
    if (wallet_->SeedRPCServerAddr().Len() > 0) out = wallet_->QueryRPCConfigs();
  }
  out.push_back(RPCConfigOf(config_));
  return out;
}

std::string Client::OwnWalletAddress() const { return wallet_->OwnWalletAddress(); }

Status Client::SignTransaction(chain::transaction::Transaction& tx) const { return wallet_->SignTransaction(tx); }

Status Client::SetWriteDeadline(Clock::time_point t) {
  std::unique_lock lk(lock_);
  if (!conn_) return Fail(ErrNilWebsocketConn);
  auto conn = conn_;
  // The deadline is set on the strand, where the connection's tasks run, so it may not be in force
  // yet when this returns. The captured pointer keeps the connection alive until then.
  asio::post(strand_, [conn, t] { conn->SetWriteDeadline(t); });
  return {};
}

// ---------------------------------------------------------------------------------------------
// Close

Status Client::Close() {
  std::shared_ptr<WsConn> conn;
  {
    // The flag is tested and set under one exclusive lock, so a single caller does the closing.
    // The holders are closed under it too: code that checks isClosed_ under the shared side can
    // then deliver without the holder closing in between.
    std::unique_lock lk(lock_);
    if (isClosed_) return {};
    isClosed_ = true;
    OnConnect->Close();
    OnMessage->Close();
    reconnectChan_->Close();
    conn = conn_;
  }
  if (conn) conn->Close();
  // Ends the sleeps of the reconnect and purge tasks and the wait in authSender. The ping task is
  // ended by the read loop instead.
  closeCancel_();
  responseChannels_->Clear();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reconnection

void Client::Reconnect(std::optional<Node> node) {
  if (IsClosed()) return;
  signalReconnect(std::move(node));
}

void Client::signalReconnect(std::optional<Node> node) {
  // Posted because reconnectWaiting_ has no lock and is only touched on the strand.
  asio::post(strand_, [self = shared_from_this(), node = std::move(node)]() mutable {
    std::shared_lock lk(self->lock_);
    if (self->isClosed_) return;
    // Like an unbuffered hand-over: only a waiting task takes it.
    if (!self->reconnectWaiting_) return;
    // Cleared at once, so several signals for one failure start one reconnect: if the ping and the
    // read both fail, the second signal finds the flag down and is dropped.
    self->reconnectWaiting_ = false;
    self->reconnectChan_->TrySend(std::move(node));
  });
}

awaitable<void> Client::handleReconnect(std::shared_ptr<Client> self) {
  for (;;) {
    self->reconnectWaiting_ = true;
    auto sig = co_await self->reconnectChan_->Receive();
    self->reconnectWaiting_ = false;
    // An empty signal means that Close has closed the channel.
    if (!sig || self->IsClosed()) break;
    log::Printf("Reconnect in {} ms...", self->config_.MinReconnectInterval);
    if (!co_await SleepFor(std::chrono::milliseconds(self->config_.MinReconnectInterval), self->closeCtx_)) break;
    // Tries without limit until a connection opens or the client closes, so the result needs no
    // handling.
    auto st = co_await self->connect(-1, std::move(*sig));
    (void)st;
  }
}

// retries counts all attempts, the first included: 3 means three tries, 0 none, and a negative
// number no limit. A given node is used for the first attempt only.
awaitable<Status> Client::connect(int retries, std::optional<Node> node) {
  auto interval = std::chrono::milliseconds(config_.MinReconnectInterval);
  for (int attempt = 1; retries < 0 || attempt <= retries; attempt++) {
    // A closed client stops trying; the attempt under way finishes first.
    if (IsClosed()) break;
    if (attempt > 1) {
      log::Printf("Retry in {} ms...", interval.count());
      if (!co_await SleepFor(interval, closeCtx_)) break;
      // Doubles up to the maximum: with a minimum of 1000 and a maximum of 3000 the waits are
      // 1000, 2000, 3000, 3000 ms.
      interval = std::min(std::chrono::milliseconds(config_.MaxReconnectInterval), interval * 2);
    }
    if (!node) {
      auto n = co_await GetWsAddrContext(Context::Background(), address_, &config_);
      if (!n) {
        LogError(n.error());
        continue;
      }
      node = std::move(*n);
    }
    auto st = co_await connectToNode(*node);
    if (st) co_return Status{};
    LogError(st.error());
    // Forgotten: a node that could not be reached (or a redirection to a dead address) is not
    // tried again and again while the seeds may name a live one.
    node.reset();
  }
  co_return Fail(ErrConnectFailed);
}

namespace {

awaitable<void> ProbeNodeState(Context ctx, std::string url, int32_t timeoutMs, DialContextFunc dial,
                               std::shared_ptr<Channel<std::optional<std::string>>> out) {
  RPCConfig conf(NewStringArray(url), timeoutMs, 0, std::move(dial));
  auto state = co_await GetNodeStateContext(ctx, &conf);
  std::optional<std::string> result;
  if (state && state->SyncState == "PERSIST_FINISHED") result = url;
  // Sent on failure too, as an empty value, because connectToNode waits on this channel with no
  // time limit of its own.
  out->TrySend(std::move(result));
}

}  // namespace

awaitable<Status> Client::connectToNode(Node node) {
  // The addresses come from the seeds or from a node's redirection and become URLs.
  if (!IsBareHostPort(node.Addr)) co_return Fail(Errorf("invalid node address {}", Quote(node.Addr)));
  // A bad RPC address costs only the probe, while a bad node address fails the whole attempt.
  if (!node.RpcAddr.empty() && !IsBareHostPort(node.RpcAddr)) {
    log::Printf("Invalid node RPC address {}, not used", Quote(node.RpcAddr));
    node.RpcAddr.clear();
  }
  std::shared_ptr<Channel<std::optional<std::string>>> probe;
  CancelFunc cancelProbe = [] {};
  if (!node.RpcAddr.empty()) {
    auto [pctx, pcancel] = WithCancel(Context::Background());
    cancelProbe = pcancel;
    probe = std::make_shared<Channel<std::optional<std::string>>>(strand_, 1);
    // Runs beside the dialling, so the two waits overlap instead of adding up.
    Spawn(ex_, ProbeNodeState(pctx, "http://" + node.RpcAddr, config_.WsHandshakeTimeout, config_.HttpDialContext, probe),
          "node state probe");
  }
  WsConn::DialOptions opts;
  opts.addr = node.Addr;
  opts.dialHook = config_.WsDialContext;
  opts.handshakeTimeout = std::chrono::milliseconds(config_.WsHandshakeTimeout);
  auto dialed = co_await WsConn::Dial(strand_, std::move(opts));
  if (!dialed) {
    cancelProbe();
    co_return Fail(dialed.error());
  }
  auto conn = *dialed;
  std::optional<std::string> rpcURL;
  if (probe) {
    auto r = co_await probe->Receive();
    if (r) rpcURL = std::move(*r);
  }
  std::shared_ptr<WsConn> old;
  {
    // The closed check and the storing of the connection share one lock: either Close finds the
    // new conn_ and closes it, or this code sees the flag.
    std::unique_lock lk(lock_);
    if (isClosed_) {
      // Closed while dialling: nobody will use this connection.
      lk.unlock();
      conn->Close();
      cancelProbe();
      co_return Fail(ErrConnectFailed);
    }
    old = conn_;
    conn_ = conn;
    node_ = node;
    // Emptied when the probe gave nothing, so that chain queries do not keep going to the previous
    // node's RPC server.
    wallet_->SetSeedRPCServerAddr(rpcURL ? NewStringArray(*rpcURL) : StringArray());
  }
  // Only after conn_ has been replaced: the old read loop then sees that it is no longer current
  // and asks for no reconnect.
  if (old) old->Close();
  conn->SetReadLimit(kMaxReadBytes);
  conn->SetReadDeadline(Clock::now() + kReadTimeout);
  WsConn* raw = conn.get();  // the handler only runs inside this connection's own reads
  conn->SetPongHandler([raw] { raw->SetReadDeadline(Clock::now() + kReadTimeout); });
  auto st = std::make_shared<ConnState>();
  auto [dctx, raise] = WithCancel(Context::Background());
  st->done = dctx;
  st->raise = raise;
  // Room for one answer, so handleChallenge can leave it without waiting for authSender.
  st->challenge = std::make_shared<Channel<stSaltAndSignature>>(strand_, 1);
  auto self = shared_from_this();
  Spawn(strand_, readLoop(self, conn, st), "client read loop");
  Spawn(strand_, pingLoop(self, conn, st), "client ping");
  Spawn(strand_, authSender(self, conn, st), "client auth");
  cancelProbe();
  co_return Status{};
}

// ---------------------------------------------------------------------------------------------
// Connection tasks

awaitable<void> Client::readLoop(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn,
                                 std::shared_ptr<ConnState> st) {
  while (!self->IsClosed()) {
    auto frame = co_await conn->Read();
    if (!frame) {
      if (!self->IsClosed()) LogError(frame.error());
      // A connection that was replaced or closed on purpose asks for nothing.
      if (self->GetConn() == conn) self->signalReconnect(std::nullopt);
      break;
    }
    conn->SetReadDeadline(Clock::now() + kReadTimeout);
    auto handled = co_await self->handleMessage(frame->text, std::move(frame->data), st);
    // A message that cannot be handled is logged and reading goes on; only a failed read or a
    // closed client ends the loop.
    if (!handled) LogError(handled.error());
  }
  st->raise();
  // Nobody takes an answer for this connection any more.
  st->challenge->Close();
}

awaitable<void> Client::pingLoop(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn,
                                 std::shared_ptr<ConnState> st) {
  for (;;) {
    if (!co_await SleepFor(kPingInterval, st->done)) break;
    // The write may take as long as the ping interval, so a stalled ping counts as a failure after
    // 8 s.
    auto w = co_await conn->Write(WsConn::FrameKind::Ping, std::string(), kPingInterval);
    if (!w) {
      if (self->IsClosed() || self->GetConn() != conn) break;
      LogError(w.error());
      self->signalReconnect(std::nullopt);
      break;
    }
  }
}

awaitable<void> Client::authSender(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn,
                                   std::shared_ptr<ConnState> st) {
  asio::steady_timer timer(self->strand_);
  timer.expires_after(kAuthWait);
  auto receive = st->challenge->Receive();
  auto wait = timer.async_wait(use_tuple);
  auto closed = self->closeCtx_.Wait();
  // The first of the three to finish wins and the others are cancelled: an answered challenge, 5 s
  // without one, or the client closing.
  auto any = std::move(receive) || std::move(wait) || std::move(closed);
  auto got = co_await std::move(any);
  std::optional<stSaltAndSignature> record;
  if (got.index() == 0) record = std::get<0>(std::move(got));
  // Whatever arrives later on this connection is never sent (and never reaches another one).
  st->challenge->Close();
  // Up to 5 s have passed, so the connection may have been closed or replaced; registering on it
  // would then be pointless.
  if (self->IsClosed() || conn->Closed() || self->GetConn() != conn) co_return;
  json reg = json::object();
  reg["Action"] = "setClient";
  reg["Addr"] = self->address_;
  // Without a challenge in time the registration still goes out, only without salt and signature.
  if (record) {
    reg["ClientSalt"] = HexEncode(record->ClientSalt);
    reg["Signature"] = HexEncode(record->Signature);
  }
  std::string text = reg.dump() + "\n";
  auto w = co_await conn->Write(WsConn::FrameKind::Text, std::move(text), std::nullopt);
  if (!w && !self->IsClosed() && self->GetConn() == conn) {
    LogError(w.error());
    self->signalReconnect(std::nullopt);
  }
}

awaitable<void> Client::purgeLoop(std::shared_ptr<Client> self) {
  // At least 1 ms, since a period of zero or less would make the purge loop spin.
  auto period = std::chrono::milliseconds(std::max(self->config_.MsgCacheCleanupInterval, 1));
  while (co_await SleepFor(period, self->closeCtx_)) self->responseChannels_->Purge();
}

awaitable<void> Client::redirectTask(std::shared_ptr<Client> self, Node node) {
  if (!self->IsClosed()) self->signalReconnect(std::move(node));
  co_return;
}

// ---------------------------------------------------------------------------------------------
// Control messages

awaitable<Status> Client::handleMessage(bool text, std::string data, std::shared_ptr<ConnState> st) {
  if (IsClosed()) co_return Status{};
  // Text frames carry JSON control messages, binary frames the messages between clients.
  if (text) co_return co_await handleTextMessage(std::move(data), std::move(st));
  co_return co_await handleBinaryMessage(std::move(data));
}

Status Client::handleChallenge(const std::string& challengeHex, ConnState& st) {
  auto challenge = chain::common::HexDecode(challengeHex);
  if (!challenge) return Fail(challenge.error());
  auto salt = RandomBytes(32);
  if (!salt) return Fail(salt.error());
  // The signature covers the SHA-256 digest of the challenge followed by the salt, in that order.
  // The salt is sent along, so the node can rebuild the digest; a 32-byte challenge gives 64 bytes
  // to hash.
  Bytes msg = *challenge;
  msg.insert(msg.end(), salt->begin(), salt->end());
  auto digest = chain::crypto::Sha256(msg);
  auto sig = chain::crypto::Sign(account_.PrivKey(), digest);
  if (!sig) return Fail(sig.error());
  // Only the first answer of a connection is sent; a closed channel means its registration
  // has gone out already.
  st.challenge->TrySend(stSaltAndSignature{ToStr(*salt), ToStr(*sig)});
  return {};
}

awaitable<Status> Client::handleTextMessage(std::string data, std::shared_ptr<ConnState> st) {
  auto parsed = jsonutil::Parse(data);
  if (!parsed) co_return Fail(parsed.error());
  const json& msg = *parsed;
  if (!msg.is_object()) co_return Fail("json: cannot decode control message: not an object");
  auto actionIt = msg.find("Action");
  auto errorIt = msg.find("Error");
  // Action and Error are required in every control message. Result may be missing, so each branch
  // that needs it checks for itself.
  if (actionIt == msg.end() || !actionIt->is_string()) co_return Fail("json: control message without \"Action\"");
  if (errorIt == msg.end() || !errorIt->is_number_integer()) co_return Fail("json: control message without \"Error\"");
  std::string action = actionIt->get<std::string>();
  int64_t code64 = errorIt->get<int64_t>();
  auto resultIt = msg.find("Result");
  const json* result = resultIt == msg.end() ? nullptr : &*resultIt;

  if (code64 != 0) {
    int32_t code = static_cast<int32_t>(code64);
    // Tested before the action: a setClient answered with 48001 leads to the named node, whereas
    // any other error on setClient closes the client for good.
    if (code64 == chain::errcode::WrongNode) {
      if (!result) co_return Fail("json: 48001 without \"Result\"");
      Node node;
      if (auto st = FromJson(*result, node); !st) co_return Fail(st.error());
      Spawn(ex_, redirectTask(shared_from_this(), std::move(node)), "client redirect");
    } else if (action == "setClient") {
      Close();
    }
    // Returned as a failure even when a redirection is under way, so the read loop logs it.
    co_return Fail(errorWithCode(Error::New(std::string(chain::errcode::ErrCodeText(code64))), code));
  }

  if (action == "setClient") {
    if (!result || !result->is_object()) co_return Fail("json: setClient without a result object");
    Node node;
    if (const json* n = jsonutil::FindMember(*result, "node")) {
      if (auto st = FromJson(*n, node); !st) co_return Fail(st.error());
    }
    std::string hash;
    if (auto st = jsonutil::GetString(*result, "sigChainBlockHash", hash); !st) co_return Fail(st.error());
    {
      // Replaced as a whole; senders read it under the read side.
      std::unique_lock wl(lock_);
      sigChainBlockHash_ = hash;
    }
    // The exclusive lock was released at the end of the block above; a shared_mutex must not be
    // locked again by the thread that holds it. Holding the shared side here keeps Close from
    // closing OnConnect between the check and the delivery.
    std::shared_lock rl(lock_);
    if (!isClosed_ && node_) OnConnect->receive(*node_);
  } else if (action == "authChallenge") {
    auto ch = msg.find("Challenge");
    if (ch == msg.end() || !ch->is_string()) co_return Fail("json: authChallenge without \"Challenge\"");
    co_return handleChallenge(ch->get<std::string>(), *st);
  } else if (action == "updateSigChainBlockHash") {
    if (!result || !result->is_string()) co_return Fail("json: updateSigChainBlockHash without a text result");
    std::unique_lock wl(lock_);
    sigChainBlockHash_ = result->get<std::string>();
  }
  // An unknown action with error 0 is ignored and counts as handled.
  co_return Status{};
}

}  // namespace karvel::client
