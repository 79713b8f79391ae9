/*
 * Runs several sub-clients of one account behind a single client interface. Each sub-client has
 * its own address prefix and a task that connects it and then relays what it receives. A plain
 * send goes out through all connected sub-clients at once, and copies are dropped on arrival by
 * message ID; session packets are gathered from the sub-clients into one session per remote
 * address and session ID. lock_ guards the client table and the closed flag, sessionMu_ the
 * session tables; Close takes lock_ and then sessionMu_, an order other code must not invert.
 * Close stops the relays but leaves the sub-clients open briefly when there are sessions.
 */
#include "client/multiclient.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "chain/util/address/address.h"
#include "client/errors.h"
#include "client/rand.h"
#include "session/errors.h"

namespace karvel::client {

namespace {

using Clock = std::chrono::steady_clock;

// How long the keys of swept sessions are remembered.
constexpr auto kSweptMemory = std::chrono::minutes(2);
// Closing gives the sessions' close packets this long before the sub-clients go.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);

// Carries an address as plain text to the session layer, which asks only for a network name and a
// string; newSession makes one for each end.
class VyxAddr : public zeq::Addr {
 public:
  explicit VyxAddr(std::string a) : a_(std::move(a)) {}
  std::string Network() const override { return "vyx"; }
  std::string String() const override { return a_; }

 private:
  std::string a_;
};

// The session table's key: the remote address without its sub-client prefix, followed by the raw
// session ID bytes. Leaving the prefix in would split one session into one per remote sub-client.
std::string Key(const std::string& base, const std::string& sessionID) { return base + sessionID; }

std::string IdText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Compiled on first use and never freed, so a task still running at process exit cannot find the
// pattern already destroyed.
const RE2& PrefixPattern() {
  static const RE2* re = new RE2("^__\\d+__$");
  return *re;
}

// Joins the messages with line breaks, so errors "a" and "b" give "a\nb", and wraps the first
// error. The list must not be empty because of front(); both callers put in ErrNilClient when they
// have nothing else.
Error Combine(const std::vector<Error>& errs) {
  std::string text;
  for (auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  return Wrap(errs.front(), text);
}

// The reply of a message that wants none: it reports success without sending, so a handler may
// call reply without checking NoReply first.
awaitable<Status> replyNothing() { co_return Status{}; }

// Takes its arguments by value because the coroutine outlives the call that made it. The reply
// goes out through send and so over all connected sub-clients, not just the one that received the
// message; a value holding nothing becomes an ACK.
awaitable<Status> replyVia(std::weak_ptr<MultiClient> weak, std::string dest, bool encrypted, Bytes id,
                           PayloadValue value) {
  auto self = weak.lock();
  if (!self) co_return Fail(ErrClosed);
  auto payload = NewReplyPayload(value, id);
  if (!payload) co_return Fail(payload.error());
  std::vector<std::string> dests{dest};
  auto r = co_await self->send(std::move(dests), std::move(*payload), encrypted, 0);
  co_return r;
}

// Sends one session packet through the sub-client named by local. It calls the sub-client directly
// instead of sendWithClient, because the session picks the remote sub-client separately from the
// local one. The packet is sent encrypted, which relayLoop on the receiving side requires.
awaitable<Status> sessionSend(std::weak_ptr<MultiClient> weak, std::shared_ptr<std::map<std::string, int>> ids,
                              std::string remoteAddr, std::string sessionID, std::string local, std::string remote,
                              std::string data, std::chrono::nanoseconds writeTimeout) {
  auto self = weak.lock();
  if (!self) co_return Fail(zeq::ErrConnClosed());
  auto it = ids->find(local);
  if (it == ids->end()) co_return Fail(zeq::ErrConnNotFound());
  auto c = self->GetClient(it->second);
  if (!c) co_return Fail(ErrNilClient);
  payloads::Payload p;
  p.set_type(payloads::SESSION);
  p.set_message_id(sessionID);
  p.set_data(std::move(data));
  std::string dest;
  // With remote "__1__" and remoteAddr "alice.pub" the packet goes to "__1__.alice.pub". An empty
  // remote means the peer's sub-client without a prefix and leaves "alice.pub".
  if (remoteAddr.empty()) dest = remote;
  else if (remote.empty()) dest = remoteAddr;
  else dest = remote + "." + remoteAddr;
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout);
  std::vector<std::string> dests{dest};
  auto r = co_await c->sendTimeout(std::move(dests), std::move(p), true, 0, timeout);
  co_return r;
}

}  // namespace

// Index 2 turns "alice" into "__2__.alice" and an empty base into "__2__". A negative index marks
// the original client, which keeps the base unchanged.
std::string addIdentifier(const std::string& base, int index) {
  if (index < 0) return base;
  std::string id = "__" + std::to_string(index) + "__";
  if (!base.empty()) id += "." + base;
  return id;
}

// Undoes addIdentifier: "__2__.alice.pub" gives "alice.pub" and "__2__", without the dot. An
// address with no dot, or whose first part is not digits between double underscores, comes back
// whole with an empty prefix.
std::pair<std::string, std::string> removeIdentifier(const std::string& address) {
  auto dot = address.find('.');
  if (dot == std::string::npos) return {address, ""};
  std::string first = address.substr(0, dot);
  if (RE2::FullMatch(first, PrefixPattern())) return {address.substr(dot + 1), first};
  return {address, ""};
}

std::vector<std::string> addMultiClientPrefix(const std::vector<std::string>& dests, int index) {
  std::vector<std::string> out;
  out.reserve(dests.size());
  for (auto& d : dests) out.push_back(addIdentifier(d, index));
  return out;
}

MultiClient::MultiClient(Executor ex, const client::Account& account, std::string baseIdentifier,
                         ClientConfig config)
    : ex_(ex), account_(account), base_(std::move(baseIdentifier)), config_(std::move(config)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  closeCtx_ = ctx;
  closeCancel_ = cancel;
  OnNodeConnect = std::shared_ptr<client::OnNodeConnect>(NewOnNodeConnect(ex));
  // A configured length of zero or less is raised to 1, so the message channel has room for at
  // least one message.
  OnMessage = std::shared_ptr<client::OnMessage>(NewOnMessage(ex, std::max(1, config_.MsgChanLen)));
  acceptSession_ = std::make_shared<Channel<zeq::SessionPtr>>(ex, 128);
}

// The sub-client tasks hold a shared_ptr to this object, so the destructor cannot run while one of
// them is alive. Dropping the last outside handle therefore does not stop the relays; Close does.
MultiClient::~MultiClient() { tasks_.Cancel(); }

// Starts one task per sub-client and returns as soon as the first has connected; the others join
// the table later. It fails only when every task has reported failure, which includes a total of
// zero sub-clients.
awaitable<Result<std::shared_ptr<MultiClient>>> NewMultiClient(const client::Account& account,
                                                               std::string baseIdentifier, int numSubClients,
                                                               bool originalClient, const ClientConfig* config) {
  auto merged = MergeClientConfig(config);
  if (!merged) co_return Fail(merged.error());
  int offset = originalClient ? 1 : 0;
  auto resolvers = FullResolvers(merged->Resolvers);
  if (!resolvers) co_return Fail(resolvers.error());
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<MultiClient> mc(new MultiClient(ex, account, baseIdentifier, std::move(*merged)));
  mc->resolvers_ = std::move(*resolvers);
  // The overlay address of the base identifier and the account's public key.
  std::string pub = HexEncode(std::string_view(reinterpret_cast<const char*>(account.PubKey().data()),
                                               account.PubKey().size()));
  mc->addr_ = baseIdentifier.empty() ? pub : baseIdentifier + "." + pub;
  // One past the highest index, so that any sub-client that connects counts as lower and can
  // become the default.
  mc->defaultIndex_ = numSubClients;

  // A caller that gives up while the sub-clients are being made leaves nothing running.
  struct CloseUnlessReturned {
    std::shared_ptr<MultiClient> mc;
    // Also runs when the coroutine is destroyed while suspended in the wait below, not only on the
    // failure return.
    ~CloseUnlessReturned() {
      if (mc) mc->Close();
    }
  } guard{mc};
  int total = numSubClients + offset;
  // One slot per task, and each task reports at most once, so TrySend never finds the channel
  // full. With numSubClients 3 and an original client the indexes are -1, 0, 1 and 2, and total is
  // 4.
  auto created = std::make_shared<Channel<bool>>(ex, static_cast<size_t>(std::max(total, 1)));
  for (int i = -offset; i < numSubClients; ++i) {
    mc->tasks_.Spawn(ex, MultiClient::subClientTask(mc, i, created), "multiclient sub-client");
  }
  bool any = false;
  int reported = 0;
  while (reported < total && !any) {
    auto r = co_await created->Receive();
    if (!r) break;
    ++reported;
    any = *r;
  }
  if (!any) {
    // Every task has reported failure, so nothing was created; the guard's Close ends the rest.
    co_return Fail(ErrCreateClientFailed);
  }
  // The creation waiter: marks createDone once every other sub-client task has reported.
  mc->tasks_.Spawn(ex, [](std::shared_ptr<MultiClient> self, std::shared_ptr<Channel<bool>> ch, int left) -> awaitable<void> {
    for (int k = 0; k < left; ++k) {
      if (!co_await ch->Receive()) break;
    }
    std::unique_lock lk(self->lock_);
    self->createDone_ = true;
  }(mc, created, total - reported), "multiclient creation waiter");
  // Disarms the guard. Without this the multi-client would be closed at the moment it is handed to
  // the caller.
  guard.mc.reset();
  co_return mc;
}

// Connects one sub-client, publishes it in the table, reports the outcome on created and then
// stays on as its relay loop. Its failure is logged and reported but leaves the other sub-clients
// alone.
awaitable<void> MultiClient::subClientTask(std::shared_ptr<MultiClient> self, int index,
                                           std::shared_ptr<Channel<bool>> created) {
  auto c = co_await Client::NewClient(self->ex_, self->account_, addIdentifier(self->base_, index), &self->config_);
  if (!c) {
    log::Println(EscapeForLog(c.error().Message()));
    created->TrySend(false);
    co_return;
  }
  {
    std::unique_lock lk(self->lock_);
    // Close sets this flag and copies the table under the same lock. So either Close sees this
    // sub-client, or this task sees the flag and closes the sub-client itself; none is left open
    // in between.
    if (self->isClosed_) {
      lk.unlock();
      (*c)->Close();
      created->TrySend(false);
      co_return;
    }
    self->clients_[index] = *c;
    // The lowest connected index ends up as default, whatever the order of arrival. If 1, 2, 0 and
    // -1 connect in turn, the default goes 1, 1, 0, -1.
    if (index < self->defaultIndex_ || !self->defaultClient_) {
      self->defaultClient_ = *c;
      self->defaultIndex_ = index;
    }
  }
  created->TrySend(true);
  co_await relayLoop(std::move(self), index, *c);
}

// Forwards one sub-client's traffic until the multi-client closes or a channel ends. Session
// packets go to handleSessionMsg; other messages are deduplicated, stripped of the sender's
// sub-client prefix, given a reply function and queued on the shared channel.
awaitable<void> MultiClient::relayLoop(std::shared_ptr<MultiClient> self, int index, std::shared_ptr<Client> c) {
  // The first node notification goes on to the multi-client's holder.
  {
    auto next = c->OnConnect->Next();
    auto end = self->closeCtx_.Wait();
    auto r = co_await (std::move(next) || std::move(end));
    if (r.index() == 1) co_return;
    auto& node = std::get<0>(r);
    if (!node) co_return;
    // Close sets isClosed_ and closes the channels while holding this lock alone. Sharing it from
    // the check to the receive keeps the channel from being closed between the two.
    std::shared_lock lk(self->lock_);
    if (self->isClosed_) co_return;
    self->OnNodeConnect->receive(*node);
  }
  const std::string carrier = addIdentifier("", index);
  for (;;) {
    // A plain wait per message: Close wakes it with an empty message, which spares every message
    // a race against the close context (two tasks started, one cancelled).
    if (self->closeCtx_.Done()) co_return;
    auto m = co_await c->OnMessage->Next();
    if (!m || self->closeCtx_.Done()) co_return;
    std::shared_ptr<Message> msg = *m;
    if (!msg) continue;
    // Must come before the duplicate check: a session packet carries its session ID as message ID,
    // so the cache would let the first packet through and drop the rest of the session.
    if (msg->Type == payloads::SESSION) {
      if (!msg->Encrypted) continue;
      auto s = self->handleSessionMsg(carrier, msg->Src, IdText(msg->MessageID),
                                      std::string_view(reinterpret_cast<const char*>(msg->Data.data()), msg->Data.size()));
      // Late packets of ended sessions and packets from addresses not accepted are expected
      // traffic and are dropped without a log line.
      if (!s && !(s.error() == zeq::ErrSessionClosed()) && !(s.error() == ErrAddrNotAllowed)) {
        log::Println(EscapeForLog(s.error().Message()));
      }
      continue;
    }
    std::string id = IdText(msg->MessageID);
    {
      // The sender's sub-clients each send a copy with the same message ID, and each copy may
      // arrive at a different relay loop. They share this cache under its own mutex, so the first
      // copy is delivered and the others are dropped.
      std::lock_guard lk(self->msgCacheMu_);
      auto now = Clock::now();
      auto life = std::chrono::milliseconds(self->config_.MsgCacheExpiration);
      auto purgeEvery = std::chrono::milliseconds(std::max(1, self->config_.MsgCacheCleanupInterval));
      // Purging walks the whole cache, so it runs at most once per cleanup interval. An expired
      // entry may stay until then, which is why the lookup below compares the time as well.
      if (now - self->lastPurge_ >= purgeEvery) {
        std::erase_if(self->msgCache_, [now](auto& e) { return e.second <= now; });
        self->lastPurge_ = now;
      }
      auto it = self->msgCache_.find(id);
      if (it != self->msgCache_.end() && it->second > now) continue;  // a duplicate
      // Overwrites an expired entry. With an expiration of 0 the entry has already lapsed when the
      // next copy is checked, which turns duplicate removal off.
      self->msgCache_[id] = now + life;
    }
    // Must precede the reply function, which captures Src: send adds each sub-client's own prefix
    // to the bare address.
    msg->Src = removeIdentifier(msg->Src).first;
    if (msg->NoReply) {
      msg->reply = [](PayloadValue) { return replyNothing(); };
    } else {
      // Weak, so a message kept by the application does not keep the multi-client alive; a reply
      // after it is gone fails with ErrClosed.
      std::weak_ptr<MultiClient> weak = self;
      msg->reply = [weak, dest = msg->Src, enc = msg->Encrypted, mid = msg->MessageID](PayloadValue v) {
        // The lambda is a plain function that copies its captures into replyVia's parameters, so
        // the message and its reply function may be destroyed while the reply is still being sent.
        return replyVia(weak, dest, enc, mid, std::move(v));
      };
    }
    std::shared_lock lk(self->lock_);
    if (self->isClosed_) co_return;
    self->OnMessage->receive(msg, true);
  }
}

// Returns a copy, so callers can loop over it and suspend without holding the lock. Sub-clients
// that connect afterwards are missing from it.
std::map<int, std::shared_ptr<Client>> MultiClient::GetClients() const {
  std::shared_lock lk(lock_);
  return clients_;
}

std::shared_ptr<Client> MultiClient::GetClient(int index) const {
  std::shared_lock lk(lock_);
  auto it = clients_.find(index);
  return it == clients_.end() ? nullptr : it->second;
}

std::shared_ptr<Client> MultiClient::GetDefaultClient() const {
  std::shared_lock lk(lock_);
  return defaultClient_;
}

Bytes MultiClient::Seed() const { return account_.Seed(); }

Bytes MultiClient::PubKey() const {
  auto p = account_.PubKey();
  return Bytes(p.begin(), p.end());
}

bool MultiClient::IsClosed() const {
  std::shared_lock lk(lock_);
  return isClosed_;
}

void MultiClient::Reconnect() {
  std::shared_lock lk(lock_);
  if (isClosed_) return;
  for (auto& [i, c] : clients_) {
    if (!c->IsClosed()) c->Reconnect(std::nullopt);
  }
}

// Owns copies of what it needs, since it outlives Close and possibly every other handle. The keep
// handle holds the multi-client alive through the delay, because sessionSend reaches it through a
// weak pointer.
awaitable<void> MultiClient::closeClientsLater(std::shared_ptr<MultiClient> keep,
                                               std::map<int, std::shared_ptr<Client>> clients,
                                               std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(use_tuple);
  }
  for (auto& [i, c] : clients) {
    if (auto s = c->Close(); !s) log::Println(EscapeForLog(s.error().Message()));
  }
  keep.reset();
}

// Closes the sessions first, then schedules the closing of the sub-clients, then ends the channels
// and tasks. The exclusive lock is held throughout, so concurrent calls run one after the other
// and the later ones find isClosed_ set and return success.
Status MultiClient::Close() {
  std::unique_lock lk(lock_);
  if (isClosed_) return {};
  std::vector<zeq::SessionPtr> sessions;
  {
    // The handles are copied out so that sessionMu_ is free again before any session is closed.
    std::lock_guard slk(sessionMu_);
    for (auto& [k, s] : sessions_) sessions.push_back(s);
  }
  for (auto& s : sessions) {
    if (auto r = s->Close(); !r && !(r.error() == zeq::ErrSessionClosed())) log::Println(EscapeForLog(r.error().Message()));
  }
  auto linger = std::chrono::milliseconds(std::max(0, config_.SessionConfig.Linger));
  // With sessions present and a linger of 0 the delay is 200 ms; a linger of 1000 gives 1000 ms.
  // Without sessions there is nothing to flush, and the delay is 0.
  auto delay = sessions.empty() ? std::chrono::milliseconds(0) : std::max<std::chrono::milliseconds>(linger, kCloseGrace);
  // Not owned by tasks_: it must outlive the cancellation of the multi-client's own tasks.
  Spawn(ex_, closeClientsLater(delay.count() > 0 ? weak_from_this().lock() : nullptr, clients_, delay),
        "multiclient close");
  isClosed_ = true;
  OnNodeConnect->Close();
  OnMessage->Close();
  acceptSession_->Close();
  closeCancel_();
  // Wakes the relay loops (after the cancel, which they check on waking). A full channel needs
  // no wake-up: its loop is busy and checks the cancel after the message it takes.
  for (auto& [i, c] : clients_) c->OnMessage->C.TrySend(nullptr);
  return {};
}

// ---- sending ----

awaitable<Status> MultiClient::sendWithClient(int index, std::vector<std::string> dests, payloads::Payload payload,
                                              bool encrypted, int32_t maxHoldingSeconds) {
  // Adds this sub-client's own prefix to each destination, which pairs equal indexes: sub-client 2
  // sends to "__2__.bob" when asked for "bob", and the original client at -1 sends to plain "bob".
  auto c = GetClient(index);
  if (!c) co_return Fail(ErrNilClient);
  co_return co_await c->sendTimeout(addMultiClientPrefix(dests, index), std::move(payload), encrypted,
                                    maxHoldingSeconds, std::chrono::milliseconds(config_.WsWriteTimeout));
}

namespace {
// One fan-out: the sub-clients' sends run at once, so that one stalled sub-client (a write
// waiting for its time-out) delays nobody; the first success answers the caller.
struct FanOut {
  std::mutex mu;
  std::vector<std::optional<Error>> errs;  // by position in the sub-client map
  bool ok = false;
  // Sends still running. The one that brings it to zero signals done, and only after that may st
  // be read without the mutex.
  std::size_t left = 0;
  std::shared_ptr<Channel<bool>> done;
};
}  // namespace

// Sends one payload through every sub-client in the table and returns whether any send succeeded,
// after all have ended. The caller's answer goes out earlier through result, on the first success,
// or once with the joined errors when all have failed.
awaitable<bool> MultiClient::fanOut(std::shared_ptr<MultiClient> self, std::vector<std::string> dests,
                                    payloads::Payload payload, bool encrypted, int32_t maxHolding,
                                    std::shared_ptr<Channel<Status>> result) {
  auto clients = self->GetClients();
  if (clients.empty()) {
    result->TrySend(Fail(Combine({ErrNilClient})));
    co_return false;
  }
  auto st = std::make_shared<FanOut>();
  st->errs.resize(clients.size());
  st->left = clients.size();
  st->done = std::make_shared<Channel<bool>>(self->ex_, 1);
  std::size_t pos = 0;
  for (auto& [i, c] : clients) {
    // Each task gets its own copy of the destinations and the payload, but the message ID stays
    // the same; that is what lets the receiving side recognise the copies.
    self->tasks_.Spawn(self->ex_, [](std::shared_ptr<MultiClient> self, int index, std::size_t pos,
                                     std::vector<std::string> dests, payloads::Payload payload, bool encrypted,
                                     int32_t maxHolding, std::shared_ptr<Channel<Status>> result,
                                     std::shared_ptr<FanOut> st) -> awaitable<void> {
      auto s = co_await self->sendWithClient(index, std::move(dests), std::move(payload), encrypted, maxHolding);
      bool last;
      {
        std::lock_guard lk(st->mu);
        if (s) {
          // Only the first success answers, so result receives a single value per fan-out.
          // Failures of other sub-clients after or before it are not reported to the caller.
          if (!st->ok) result->TrySend(Status{});
          st->ok = true;
        } else {
          // Stored by table position, so a joined error lists the sub-clients in index order and
          // not in the order in which they failed.
          st->errs[pos] = s.error();
        }
        last = --st->left == 0;
      }
      if (last) st->done->TrySend(true);
    }(self, i, pos++, dests, payload, encrypted, maxHolding, result, st), "multiclient sub-client send");
  }
  co_await st->done->Receive();
  // Every send has ended: nothing changes st any more.
  if (!st->ok) {
    std::vector<Error> errs;
    for (auto& e : st->errs) {
      if (e) errs.push_back(*e);
    }
    if (errs.empty()) errs.push_back(ErrNilClient);
    result->TrySend(Fail(Combine(errs)));
  }
  co_return st->ok;
}

// Waits for the first answer of a fan-out that runs in a task of its own. The remaining sends go
// on after this returns, so success means one sub-client has sent, not all.
awaitable<Status> MultiClient::send(std::vector<std::string> dests, payloads::Payload payload, bool encrypted,
                                    int32_t maxHoldingSeconds) {
  auto result = std::make_shared<Channel<Status>>(ex_, 2);
  // Everything is passed as a parameter and nothing is captured: the lambda object dies at the end
  // of this statement while its coroutine lives on, and captures would dangle.
  tasks_.Spawn(ex_, [](std::shared_ptr<MultiClient> self, std::vector<std::string> d, payloads::Payload p, bool enc,
                       int32_t hold, std::shared_ptr<Channel<Status>> res) -> awaitable<void> {
    co_await fanOut(std::move(self), std::move(d), std::move(p), enc, hold, std::move(res));
  }(shared_from_this(), std::move(dests), std::move(payload), encrypted, maxHoldingSeconds, result),
               "multiclient send");
  auto r = co_await result->Receive();
  if (!r) co_return Fail(ErrClosed);
  co_return *r;
}

// Withdraws a send's reply entries from the given sub-clients. Take removes whatever is stored
// under the ID, so an entry that is not the expected shared channel is put back.
void MultiClient::takeReplyEntries(const std::string& messageID, const std::map<int, std::shared_ptr<Client>>& clients,
                                   const std::shared_ptr<client::OnMessage>& shared) {
  for (auto& [i, c] : clients) {
    auto h = c->responseChannels().Take(messageID);
    // Another send's entry under the same id stays.
    if (h && h != shared) c->responseChannels().Add(messageID, h);
  }
}

// Moves the first reply from the channel shared by the sub-clients to the caller's holder and then
// closes the holder. The holder is passed weakly, so this task can tell when the caller has let go
// of it.
awaitable<void> MultiClient::waitReply(std::shared_ptr<MultiClient> self, std::string messageID,
                                       std::map<int, std::shared_ptr<Client>> clients,
                                       std::shared_ptr<client::OnMessage> shared,
                                       std::weak_ptr<client::OnMessage> result) {
  // The reply entries live this long; the sub-clients' purge may close shared a little later.
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(1, self->config_.MsgCacheExpiration));
  constexpr auto kSlice = std::chrono::milliseconds(250);
  std::shared_ptr<Message> reply;
  for (;;) {
    // Neither a close nor a dropped holder wakes the wait below. Waiting in slices means both are
    // noticed within about 250 ms.
    if (self->closeCtx_.Done() || result.expired()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // With 600 ms left the waits are about 250, 250 and 100 ms. The lower bound of 1 keeps the
    // timeout positive, and a wait that times out just starts the next round.
    auto m = co_await shared->NextWithTimeout(static_cast<int32_t>(std::max<int64_t>(1, std::min(left, kSlice).count())));
    if (m) {
      reply = *m;  // null when shared was closed
      break;
    }
  }
  if (!reply) self->takeReplyEntries(messageID, clients, shared);
  auto out = result.lock();
  if (!out) co_return;
  if (reply) {
    // The answering peer's sub-client prefix is removed, so the caller sees the same form of
    // address as for ordinary messages.
    reply->Src = removeIdentifier(reply->Src).first;
    out->receive(reply, false);
  }
  // Closed after a reply as well as without one, so a caller waiting on the holder is released
  // when the wait ends by expiry or by Close.
  out->Close();
}

// Resolves the destinations, registers for replies and starts the fan-out, then returns the holder
// on the first successful send. The reply arrives in the holder later; with NoReply set nothing is
// put into it.
awaitable<Result<std::shared_ptr<client::OnMessage>>> MultiClient::SendPayload(StringArray dests,
                                                                               payloads::Payload payload,
                                                                               const MessageConfig* config) {
  auto conf = MergeMessageConfig(config_.MessageConfig, config);
  if (!conf) co_return Fail(conf.error());
  if (dests.Empty()) co_return Fail(ErrNoDestination);
  // Bounds the name lookup only, not the send. The cancel call after the lookup comes before the
  // error check, so the timer is released on both paths.
  auto [rctx, rcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(config_.ResolverTimeout));
  auto resolved = co_await ResolveDestsContext(rctx, dests.Elems());
  rcancel();
  if (!resolved) co_return Fail(resolved.error());
  auto holder = std::shared_ptr<client::OnMessage>(NewOnMessage(ex_, 1));
  auto clients = GetClients();
  std::shared_ptr<client::OnMessage> shared;
  // Registered with every sub-client before anything is sent, because a reply can arrive on any of
  // them, even before this coroutine resumes.
  if (!conf->NoReply) {
    shared = std::shared_ptr<client::OnMessage>(NewOnMessage(ex_, 1));
    for (auto& [i, c] : clients) c->responseChannels().Add(payload.message_id(), shared);
  }
  auto result = std::make_shared<Channel<Status>>(ex_, 2);
  auto self = shared_from_this();
  // Copied here because the payload is moved into the task below, which still needs the ID to
  // withdraw the reply entries.
  std::string id = payload.message_id();
  // The task must not own the holder: a strong handle would keep waitReply running to its deadline
  // after the caller has lost interest.
  std::weak_ptr<client::OnMessage> weakHolder = holder;
  tasks_.Spawn(ex_, [](std::shared_ptr<MultiClient> self, std::vector<std::string> d, payloads::Payload p, bool enc,
                       int32_t hold, std::shared_ptr<Channel<Status>> res, std::string id,
                       std::map<int, std::shared_ptr<Client>> clients, std::shared_ptr<client::OnMessage> sh,
                       std::weak_ptr<client::OnMessage> out) -> awaitable<void> {
    bool ok = co_await fanOut(self, std::move(d), std::move(p), enc, hold, res);
    if (!sh) co_return;
    // No send went out: no reply can come.
    if (!ok) {
      self->takeReplyEntries(id, clients, sh);
      co_return;
    }
    co_await waitReply(self, std::move(id), std::move(clients), sh, out);
  }(self, std::move(*resolved), std::move(payload), !conf->Unencrypted, conf->MaxHoldingSeconds, result, id, clients,
    shared, weakHolder),
               "multiclient send");
  auto r = co_await result->Receive();
  if (!r) co_return Fail(ErrClosed);
  if (!*r) co_return Fail(r->error());
  co_return holder;
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> MultiClient::Send(StringArray dests, PayloadValue value,
                                                                        const MessageConfig* config) {
  auto conf = MergeMessageConfig(config_.MessageConfig, config);
  if (!conf) co_return Fail(conf.error());
  auto payload = newMessagePayload(value, conf->MessageID, conf->NoReply);
  if (!payload) co_return Fail(payload.error());
  // The config is merged once more there for the reply and encryption settings. The message ID
  // chosen here, possibly a random one, travels in the payload, and SendPayload registers the
  // reply under that ID.
  co_return co_await SendPayload(std::move(dests), std::move(*payload), config);
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> MultiClient::SendBinary(StringArray dests, Bytes data,
                                                                              const MessageConfig* config) {
  co_return co_await Send(std::move(dests), PayloadValue(std::move(data)), config);
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> MultiClient::SendText(StringArray dests, std::string text,
                                                                            const MessageConfig* config) {
  co_return co_await Send(std::move(dests), PayloadValue(std::move(text)), config);
}

// Sends through one chosen sub-client, with no fan-out and no shared reply channel: the sub-client
// delivers the reply straight into the holder. An unknown index fails with ErrNilClient from
// sendWithClient.
awaitable<Result<std::shared_ptr<client::OnMessage>>> MultiClient::SendWithClient(int index, StringArray dests,
                                                                                  PayloadValue value,
                                                                                  const MessageConfig* config) {
  auto conf = MergeMessageConfig(config_.MessageConfig, config);
  if (!conf) co_return Fail(conf.error());
  auto [rctx, rcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(config_.ResolverTimeout));
  auto resolved = co_await ResolveDestsContext(rctx, dests.Elems());
  rcancel();
  if (!resolved) co_return Fail(resolved.error());
  auto payload = newMessagePayload(value, conf->MessageID, conf->NoReply);
  if (!payload) co_return Fail(payload.error());
  std::string id = payload->message_id();
  auto holder = std::shared_ptr<client::OnMessage>(NewOnMessage(ex_, 1));
  // Waiting before the send, so that the send names the addresses a reply may come from.
  auto c = GetClient(index);
  // False when no reply is wanted, the sub-client does not exist or Add refuses the entry. Only an
  // entry made by this call is taken back when the send fails.
  bool added = !conf->NoReply && c && c->responseChannels().Add(id, holder);
  auto s = co_await sendWithClient(index, std::move(*resolved), std::move(*payload), !conf->Unencrypted,
                                   conf->MaxHoldingSeconds);
  if (!s) {
    if (added) c->responseChannels().Take(id);
    co_return Fail(s.error());
  }
  co_return holder;
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> MultiClient::SendBinaryWithClient(int index, StringArray dests,
                                                                                        Bytes data,
                                                                                        const MessageConfig* config) {
  co_return co_await SendWithClient(index, std::move(dests), PayloadValue(std::move(data)), config);
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> MultiClient::SendTextWithClient(int index, StringArray dests,
                                                                                      std::string text,
                                                                                      const MessageConfig* config) {
  co_return co_await SendWithClient(index, std::move(dests), PayloadValue(std::move(text)), config);
}

// ---- destinations and chain queries ----

awaitable<Result<std::string>> MultiClient::ResolveDest(std::string dest) {
  // Sets no time limit of its own; the sending methods apply ResolverTimeout, and other callers
  // can pass a context to ResolveDestContext.
  co_return co_await ResolveDestContext(Context::Background(), std::move(dest));
}

awaitable<Result<std::string>> MultiClient::ResolveDestContext(Context ctx, std::string dest) {
  co_return co_await ResolveDestN(std::move(ctx), std::move(dest), resolvers_, config_.ResolverDepth);
}

awaitable<Result<std::vector<std::string>>> MultiClient::ResolveDests(std::vector<std::string> dests) {
  co_return co_await ResolveDestsContext(Context::Background(), std::move(dests));
}

awaitable<Result<std::vector<std::string>>> MultiClient::ResolveDestsContext(Context ctx,
                                                                             std::vector<std::string> dests) {
  co_return co_await client::ResolveDests(std::move(ctx), std::move(dests), resolvers_, config_.ResolverDepth);
}

// Builds the list of places to ask, node settings in random order first and the seed list last.
// The shuffle works on a copy of the handles, so the client table keeps its order.
std::vector<RPCConfig> MultiClient::QueryRPCConfigs() const {
  auto clients = GetClients();
  std::vector<std::shared_ptr<Client>> order;
  for (auto& [i, c] : clients) order.push_back(c);
  // No fixed order: spread the queries over the sub-clients' nodes.
  for (std::size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[PseudoRandIndex(k)]);
  std::vector<RPCConfig> out;
  for (auto& c : order) {
    // A sub-client gives its node's settings (when it has them) and then its seed list; the seed
    // list is asked once, last, with the multi-client's own settings.
    auto own = c->QueryRPCConfigs();
    // The last entry is the sub-client's seed list. If two of three sub-clients have node
    // settings, lists of 2, 2 and 1 entries shrink to 1, 1 and 0, and the final seed entry makes
    // three.
    if (!own.empty()) own.pop_back();
    for (auto& r : own) out.push_back(std::move(r));
  }
  out.push_back(RPCConfigOf(config_));
  return out;
}

std::string MultiClient::OwnWalletAddress() const {
  // All sub-clients are made from the same account, so the default one can answer for the whole
  // multi-client. Without one the address is empty.
  auto c = GetDefaultClient();
  return c ? c->OwnWalletAddress() : std::string();
}

Status MultiClient::SignTransaction(chain::transaction::Transaction& tx) const {
  auto c = GetDefaultClient();
  if (!c) return Fail(ErrNilClient);
  return c->SignTransaction(tx);
}

// ---- sessions ----

Result<AcceptPatterns> CompileAcceptPatterns(const std::optional<StringArray>& patterns) {
  // No list at all means accept everyone, while a list that is present but empty stays empty and
  // accepts nobody.
  std::vector<std::string> texts = patterns ? patterns->Elems() : std::vector<std::string>{".*"};
  auto list = std::make_shared<std::vector<std::unique_ptr<RE2>>>();
  for (auto& t : texts) {
    auto re = std::make_unique<RE2>(t, RE2::Quiet);
    // One bad pattern rejects the whole list, and Listen then leaves the previous patterns in
    // force.
    if (!re->ok()) return Fail(Errorf("error parsing regexp: {}: `{}`", re->error(), t));
    list->push_back(std::move(re));
  }
  return AcceptPatterns(std::move(list));
}

bool MatchesAcceptPatterns(const AcceptPatterns& patterns, const std::string& addr) {
  // A null list accepts nobody, so incoming sessions are refused as long as no patterns have been
  // set.
  if (!patterns) return false;
  for (auto& re : *patterns) {
    // A pattern that is itself a public key is compared with the key of the address and not run as
    // an expression. Other patterns match anywhere in the address, so "alice" also accepts
    // "malice.pub"; a caller who wants the whole address must write the anchors.
    if (chain::address::IsPublicKeyPattern(re->pattern())) {
      if (chain::address::AddressKeyIs(addr, re->pattern())) return true;
    } else if (RE2::PartialMatch(addr, *re)) {
      return true;
    }
  }
  return false;
}

// Replaces the accepted patterns as a whole. Sessions already in the table are not checked again,
// since handleSessionMsg asks only when it creates one.
Status MultiClient::Listen(const std::optional<StringArray>& acceptAddrs) {
  auto list = CompileAcceptPatterns(acceptAddrs);
  if (!list) return Fail(list.error());
  std::unique_lock wl(lock_);
  std::lock_guard lk(patternMu_);
  acceptAddrs_ = std::move(*list);
  return {};
}

// Takes patternMu_ alone, because handleSessionMsg calls it with sessionMu_ held and taking lock_
// there would invert Close's order. The list is copied as a handle, so matching runs outside the
// mutex.
bool MultiClient::shouldAcceptAddr(const std::string& addr) const {
  AcceptPatterns list;
  {
    std::lock_guard lk(patternMu_);
    list = acceptAddrs_;
  }
  return MatchesAcceptPatterns(list, addr);
}

// Builds a session over the sub-clients in the snapshot given; those that connect later are not
// used by it. The ids map leads from each local client ID back to the index that sessionSend
// needs.
Result<zeq::SessionPtr> MultiClient::newSession(const std::map<int, std::shared_ptr<Client>>& clients,
                                                const std::string& remoteAddr, const std::string& sessionID,
                                                const zeq::Config* config) {
  auto ids = std::make_shared<std::map<std::string, int>>();
  std::vector<std::string> local;
  for (auto& [i, c] : clients) {
    std::string id = addIdentifier("", i);
    (*ids)[id] = i;
    local.push_back(id);
  }
  // The text order differs from the index order: "__10__" sorts before "__2__", and the empty ID
  // of the original client comes first.
  std::sort(local.begin(), local.end());
  // The multi-client's table owns the session, so a strong handle inside the session's send
  // function would form a cycle and neither would be freed.
  std::weak_ptr<MultiClient> weak = weak_from_this();
  zeq::SendWithFunc sendWith = [weak, ids, remoteAddr, sessionID](std::string l, std::string r, std::string data,
                                                                  std::chrono::nanoseconds timeout) {
    return sessionSend(weak, ids, remoteAddr, sessionID, std::move(l), std::move(r), std::move(data), timeout);
  };
  return zeq::NewSession(ex_, std::make_shared<VyxAddr>(addr_), std::make_shared<VyxAddr>(remoteAddr),
                         std::move(local), {}, std::move(sendWith), config);
}

// Call with sessionMu_ held. Drops closed sessions at most once a second and remembers their keys
// for two minutes, so a late packet is refused and does not open a new session. Expired keys are
// forgotten in the same pass.
void MultiClient::sweepSessionsLocked() {
  auto now = Clock::now();
  if (now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->IsClosed()) {
      swept_[it->first] = now + kSweptMemory;
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(swept_, [now](auto& e) { return e.second <= now; });
}

// Searches by handle because AcceptSession has no key for the session it took from the queue. With
// remember set, the key also refuses late packets.
void MultiClient::removeSession(const zeq::SessionPtr& s, bool remember) {
  std::lock_guard lk(sessionMu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second != s) continue;
    if (remember) swept_[it->first] = Clock::now() + kSweptMemory;
    sessions_.erase(it);
    return;
  }
}

void MultiClient::forgetWhenEnded(const std::string& key, const zeq::SessionPtr& s) {
  // The task holds no handle of the session: a handle would keep its owner from letting go.
  tasks_.Spawn(ex_, forgetEnded(weak_from_this(), key, s.get(), s->GetContext(), closeCtx_),
               "multiclient session end");
}

// Clears the table entry of an ended session without waiting for the next sweep, which runs only
// when a packet arrives or a dial is made. The raw pointer is used for comparison and never
// followed.
awaitable<void> MultiClient::forgetEnded(std::weak_ptr<MultiClient> weak, std::string key, const zeq::Session* s,
                                         Context ended, Context closed) {
  auto r = co_await (ended.Wait() || closed.Wait());
  if (r.index() != 0) co_return;  // the multi-client closes its sessions itself
  auto self = weak.lock();
  if (!self) co_return;
  std::lock_guard lk(self->sessionMu_);
  // Only the ended session itself: the table holds it, so its address names no other.
  auto it = self->sessions_.find(key);
  if (it == self->sessions_.end() || it->second.get() != s) co_return;
  self->swept_[key] = Clock::now() + kSweptMemory;
  self->sessions_.erase(it);
}

std::size_t MultiClient::SessionCount() const {
  std::lock_guard lk(sessionMu_);
  return sessions_.size();
}

// Routes a packet to its session and creates the session when the key is new and the sender is
// accepted. Relay loops of different sub-clients come through here, so lookup and insertion share
// one hold of sessionMu_; otherwise two first packets could create two sessions.
Status MultiClient::handleSessionMsg(const std::string& localClientID, const std::string& src,
                                     const std::string& sessionID, std::string_view data) {
  // From "__1__.alice.pub" the base "alice.pub" selects the session and the prefix "__1__" tells
  // the session which remote sub-client sent the packet.
  auto [base, prefix] = removeIdentifier(src);
  std::string key = Key(base, sessionID);
  // Taken before the session lock, so that creation never waits for Close's lock order.
  if (IsClosed()) return Fail(zeq::ErrSessionClosed());
  auto clients = GetClients();
  zeq::SessionPtr session;
  bool created = false;
  {
    std::lock_guard lk(sessionMu_);
    sweepSessionsLocked();
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      session = it->second;
    } else {
      // Checked before creation: without it, a retransmission arriving after the end of a session
      // would look like the first packet of a new one.
      if (swept_.count(key)) return Fail(zeq::ErrSessionClosed());
      if (!shouldAcceptAddr(base)) return Fail(ErrAddrNotAllowed);
      auto s = newSession(clients, base, sessionID, &config_.SessionConfig);
      if (!s) return Fail(s.error());
      session = *s;
      sessions_[key] = session;
      created = true;
    }
  }
  if (created) forgetWhenEnded(key, session);
  auto r = session->ReceiveWith(localClientID, prefix, data);
  if (!r) {
    if (created) {
      // A first packet that could not be taken leaves nothing behind.
      std::lock_guard lk(sessionMu_);
      // The key is not put into swept_, so a later packet under the same key can still open the
      // session.
      sessions_.erase(key);
      session->Close();
    }
    return r;
  }
  // This is not a coroutine and cannot wait for room, so with 128 sessions already queued the new
  // one is dropped. Its key is remembered here, or the peer's next packet would create it again.
  if (created && !acceptSession_->TrySend(session)) {
    log::Println("Accept session channel full, discard request...");
    std::lock_guard lk(sessionMu_);
    sessions_.erase(key);
    swept_[key] = Clock::now() + kSweptMemory;
    session->Close();
  }
  return {};
}

// Opens an outgoing session under a fresh random 8-byte ID. A dial timeout of 0 or less sets no
// time limit, and the merged configuration decides, not the argument alone.
awaitable<Result<zeq::SessionPtr>> MultiClient::DialWithConfig(std::string remoteAddr, const DialConfig* config) {
  if (IsClosed()) co_return Fail(ErrClosed);
  auto conf = MergeDialConfig(config_.SessionConfig, config);
  if (!conf) co_return Fail(conf.error());
  auto id = RandomBytes(8);
  if (!id) co_return Fail(id.error());
  std::string sessionID(id->begin(), id->end());
  auto clients = GetClients();
  const zeq::Config* sc = conf->SessionConfig ? &*conf->SessionConfig : nullptr;
  auto s = newSession(clients, remoteAddr, sessionID, sc);
  if (!s) co_return Fail(s.error());
  // Answers are looked up under the sender's address without sub-client prefix, so remoteAddr must
  // be written exactly that way for the handshake to find this entry.
  const std::string key = Key(remoteAddr, sessionID);
  {
    // The session must be in the table before Dial starts, because the peer's handshake packets
    // reach it only through handleSessionMsg.
    std::lock_guard lk(sessionMu_);
    sweepSessionsLocked();
    sessions_[key] = *s;
  }
  forgetWhenEnded(key, *s);
  Context ctx = Context::Background();
  CancelFunc cancel = [] {};
  if (conf->DialTimeout > 0) {
    auto [c, cf] = WithTimeout(Context::Background(), std::chrono::milliseconds(conf->DialTimeout));
    ctx = c;
    cancel = cf;
  }
  auto d = co_await (*s)->Dial(ctx);
  cancel();
  if (!d) {
    // Remembering the key matters here: a handshake answer that arrives after the timeout would
    // otherwise be treated as an incoming session.
    removeSession(*s, true);
    (*s)->Close();
    co_return Fail(d.error());
  }
  co_return *s;
}

awaitable<Result<zeq::SessionPtr>> MultiClient::DialSession(std::string remoteAddr) {
  co_return co_await DialWithConfig(std::move(remoteAddr), nullptr);
}

// Waits for the next queued session and completes its handshake. A session whose handshake fails
// is logged, removed and closed, and the loop goes on to the next, so one bad peer does not fail
// the caller.
awaitable<Result<zeq::SessionPtr>> MultiClient::AcceptSession() {
  for (;;) {
    // Sessions still queued at Close are not handed out.
    if (IsClosed()) co_return Fail(ErrClosed);
    auto s = co_await acceptSession_->Receive();
    if (!s) co_return Fail(ErrClosed);
    // Checked again because Close may have run during the wait; a session received at that moment
    // is closed and not handed out.
    if (IsClosed()) {
      (*s)->Close();
      co_return Fail(ErrClosed);
    }
    auto r = co_await (*s)->Accept();
    if (r) co_return *s;
    log::Println(EscapeForLog(r.error().Message()));
    removeSession(*s, true);
    (*s)->Close();
  }
}

awaitable<Result<std::shared_ptr<Conn>>> MultiClient::DialConn(std::string remoteAddr, const DialConfig* config) {
  auto s = co_await DialWithConfig(std::move(remoteAddr), config);
  if (!s) co_return Fail(s.error());
  co_return std::shared_ptr<Conn>(std::make_shared<SessionConn>(*s));
}

awaitable<Result<std::shared_ptr<Conn>>> MultiClient::Dial(std::string remoteAddr) {
  co_return co_await DialConn(std::move(remoteAddr), nullptr);
}

awaitable<Result<std::shared_ptr<Conn>>> MultiClient::Accept() {
  auto s = co_await AcceptSession();
  if (!s) co_return Fail(s.error());
  co_return std::shared_ptr<Conn>(std::make_shared<SessionConn>(*s));
}

// ---- session as stream ----

awaitable<Result<std::size_t>> SessionConn::Read(asio::mutable_buffer buf) {
  auto r = co_await s_->Read(buf);
  // Bytes come first: when a read returns both data and an error, this call gives the data and
  // leaves the error out. No bytes and no error is taken as the end of the stream.
  if (r.n > 0) co_return r.n;
  if (r.err) co_return Fail(*r.err);
  co_return Fail(ErrEOF());
}

awaitable<Result<std::size_t>> SessionConn::Write(asio::const_buffer buf) {
  auto r = co_await s_->Write(buf);
  // The reverse of Read: an error wins, and the number of bytes already taken is not passed on.
  if (r.err) co_return Fail(*r.err);
  co_return r.n;
}

awaitable<bool> SessionConn::EndedWithLoss() {
  // A local handle keeps the session alive across the wait even if this connection object is
  // destroyed in the meantime.
  auto s = s_;
  s->Close();  // no-op once reads have ended: the session is closing already
  // LostData is asked only after the session has fully closed, since data still under way before
  // that could yet be delivered or lost.
  co_await s->WaitClosed();
  co_return s->LostData();
}

// An end without an address gives an empty string, so callers need no null check.
std::string SessionConn::LocalAddr() const { return s_->LocalAddr() ? s_->LocalAddr()->String() : ""; }
std::string SessionConn::RemoteAddr() const { return s_->RemoteAddr() ? s_->RemoteAddr()->String() : ""; }

}  // namespace karvel::client
