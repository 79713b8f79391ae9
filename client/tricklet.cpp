/*
 * Implements both ends of a payment channel in which one signed running total stands for many
 * small transfers. On the paying side, IncrementAmount signs each new total under a mutex. On the
 * receiving side, Claim checks and stores a transaction, while a background task decides when to
 * submit it through Flush. Both take opLock_ first, which spans their network waits, and mu_ only
 * for short reads and writes of the fields. Closing, whether by the caller or after a rejected
 * payment, sends the task into its last flush. The wallet and client methods at the end choose the
 * arguments.
 */
#include "client/tricklet.h"

#include <algorithm>

#include "base/log.h"
#include "chain/signature/signature.h"
#include "chain/transaction/builders.h"
#include "chain/transaction/verify.h"
#include "client/client.h"
#include "client/errors.h"
#include "client/multiclient.h"
#include "client/rand.h"
#include "client/wallet.h"

namespace karvel::client {

namespace {

using chain::common::Fixed64;
using chain::transaction::Transaction;
using Clock = std::chrono::steady_clock;

// The micro-payment payload of a transaction, or the error that closes a claimer.
Result<chain::pb::Tricklet> TrickletPayload(const Transaction& tx) {
  auto payload = chain::signature::Unpack(tx.Msg().unsigned_tx().payload());
  if (!payload) return Fail(payload.error());
  // Returned by copy, since the unpacked variant is local to this function.
  if (auto* p = std::get_if<chain::pb::Tricklet>(&*payload)) return *p;
  return Fail(ErrNotTrickletTx);
}

}  // namespace

// ---- sender ----

Tricklet::Tricklet(std::shared_ptr<rpcClient> rpc, std::shared_ptr<Wallet> senderWallet, std::string recipientAddress,
                   chain::common::Uint160 recipientProgramHash, Fixed64 fee, uint32_t duration)
    : rpcClient_(std::move(rpc)),
      senderWallet_(std::move(senderWallet)),
      recipientAddress_(std::move(recipientAddress)),
      recipientProgramHash_(recipientProgramHash),
      fee_(fee),
      duration_(duration) {}

Result<std::shared_ptr<Tricklet>> NewTricklet(std::shared_ptr<rpcClient> rpc, std::shared_ptr<Wallet> senderWallet,
                                              std::string recipientAddress, std::string fee, uint32_t duration) {
  if (!rpc || !senderWallet) return Fail(ErrNilClient);
  auto recipient = chain::common::ToScriptHash(recipientAddress);
  if (!recipient) return Fail(recipient.error());
  auto defaultFee = chain::common::StringToFixed64(fee);
  if (!defaultFee) return Fail(defaultFee.error());
  // The address text can be moved here because its program hash was already parsed from it above.
  return std::make_shared<Tricklet>(std::move(rpc), std::move(senderWallet), std::move(recipientAddress), *recipient,
                                    *defaultFee, duration);
}

awaitable<Result<Transaction>> Tricklet::IncrementAmount(std::string delta, std::string fee) {
  // The height is asked before the lock, so concurrent increments may each see another height.
  auto h = co_await rpcClient_->GetHeight();
  // Taken after the only wait in this coroutine, so the mutex is locked and released on the same
  // thread without a suspension in between.
  std::lock_guard lk(lock_);
  uint32_t height = 0;
  if (!h) {
    log::Printf("Get height error: {}", h.error().Message());
    // Without a height no new channel can be given an expiry, so the first payment fails. With a
    // channel already open, height stays 0 and the test below normally keeps that channel in use.
    if (expiration_ == 0) co_return Fail(h.error());
  } else {
    height = static_cast<uint32_t>(*h);
  }
  // With a duration of 50, a channel opened at height 100 expires at 150. It is still used at
  // height 144 and replaced at 145, because 150 <= 145 + 5. The total restarts at zero, as each id
  // has its own running total.
  if (expiration_ == 0 || expiration_ <= height + 5) {
    id_ = randUint64();
    expiration_ = height + duration_;
    amount_ = Fixed64();
  }
  auto d = chain::common::StringToFixed64(delta);
  if (!d) co_return Fail(d.error());
  // The total is raised only once the transaction for it is signed.
  const Fixed64 total = amount_ + *d;
  // Both expiry arguments get the channel's expiry, so a payment signed late in the channel lives
  // no longer than the first one.
  auto tx = chain::transaction::NewTrickletTransaction(senderWallet_->ProgramHash(), recipientProgramHash_, id_,
                                                       total, expiration_, expiration_);
  if (!tx) co_return Fail(tx.error());
  Fixed64 txFee = fee_;
  if (!fee.empty()) {
    auto f = chain::common::StringToFixed64(fee);
    if (!f) co_return Fail(f.error());
    txFee = *f;
  }
  // The fee belongs to the unsigned part of the transaction, so it has to be set before signing.
  tx->Msg().mutable_unsigned_tx()->set_fee(txFee.GetData());
  if (auto st = senderWallet_->SignTransaction(*tx); !st) co_return Fail(st.error());
  amount_ = total;
  co_return std::move(*tx);
}

// ---- receiver ----

TrickletClaimer::TrickletClaimer(std::shared_ptr<rpcClient> rpc, std::string recipientAddress,
                                 chain::common::Uint160 recipientProgramHash, std::chrono::milliseconds claimInterval,
                                 std::chrono::milliseconds linger, Fixed64 minFlushAmount,
                                 std::shared_ptr<client::OnError> onError, TrickletClaimerTiming timing)
    : rpcClient_(std::move(rpc)),
      recipientAddress_(std::move(recipientAddress)),
      recipientProgramHash_(recipientProgramHash),
      claimInterval_(claimInterval),
      linger_(linger),
      minFlushAmount_(minFlushAmount),
      onError_(std::move(onError)),
      timing_(timing),
      opLock_(Executor{}, 1),
      lastClaimTime_(Clock::now()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  closeCtx_ = std::move(ctx);
  closeCancel_ = std::move(cancel);
}

awaitable<Result<std::shared_ptr<TrickletClaimer>>> NewTrickletClaimer(
    std::shared_ptr<rpcClient> rpc, std::string recipientAddress, int32_t claimIntervalMs, int32_t lingerMs,
    std::string minFlushAmount, std::shared_ptr<client::OnError> onError, TrickletClaimerTiming timing) {
  if (!rpc) co_return Fail(ErrNilClient);
  auto recipient = chain::common::ToScriptHash(recipientAddress);
  if (!recipient) co_return Fail(recipient.error());
  auto minFlush = chain::common::StringToFixed64(minFlushAmount);
  if (!minFlush) co_return Fail(minFlush.error());
  auto ex = co_await asio::this_coro::executor;
  if (!onError) onError = NewOnError(ex, 1);
  auto c = std::make_shared<TrickletClaimer>(std::move(rpc), std::move(recipientAddress), *recipient,
                                             std::chrono::milliseconds(claimIntervalMs),
                                             std::chrono::milliseconds(lingerMs), *minFlush, std::move(onError),
                                             timing);
  // The task starts only after all arguments have parsed, so a failed call leaves nothing running.
  // It also has to follow make_shared, because start calls shared_from_this, which does not work
  // inside the constructor.
  c->start(ex);
  co_return c;
}

void TrickletClaimer::start(Executor ex) { tasks_.Spawn(ex, claimLoop(shared_from_this()), "tricklet claim"); }

awaitable<void> TrickletClaimer::Wait() { co_await tasks_.Wait(); }

// The channel holds one token: sending it takes the lock and waits while another operation's token
// is inside. Receiving it in unlockOps lets the next waiter in.
awaitable<bool> TrickletClaimer::lockOps() { co_return co_await opLock_.Send(true); }

void TrickletClaimer::unlockOps() { opLock_.TryReceive(); }

Error TrickletClaimer::closeWith(Error err) {
  Close();
  return err;
}

Status TrickletClaimer::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    // The flag is set before the cancel below, so the claim task finds IsClosed true when it
    // wakes. The cancel runs outside mu_, which the woken task needs. A second Close returns early
    // and cancels nothing.
    closed_ = true;
  }
  closeCancel_();
  return {};
}

bool TrickletClaimer::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

client::Amount TrickletClaimer::Amount() const {
  std::lock_guard lk(mu_);
  // Claim moves a finished channel's amount into prevClaimedAmount_ within one hold of mu_, so
  // this sum does not dip when channels change.
  return client::Amount(prevClaimedAmount_ + amount_);
}

TrickletClaimer::Held TrickletClaimer::snapshot() const {
  std::lock_guard lk(mu_);
  // All fields are copied under one lock so that they describe the same moment.
  return Held{tx_, expiration_, amount_, prevFlushAmount_, lastClaimTime_};
}

awaitable<Status> TrickletClaimer::Flush() {
  if (!co_await lockOps()) co_return Fail(ErrCanceled());
  auto st = co_await flushLocked(false);
  unlockOps();
  co_return st;
}

awaitable<Status> TrickletClaimer::flushLocked(bool force) {
  std::optional<Transaction> tx;
  {
    std::lock_guard lk(mu_);
    // With a minimum of 2, a held total of 5 and 4 already flushed, the difference of 1 sends
    // nothing and still counts as success. Having no held transaction is also success, even when
    // forced.
    if (!tx_ || (!force && amount_ - prevFlushAmount_ < minFlushAmount_)) co_return Status{};
    tx = tx_;
  }
  auto payload = TrickletPayload(*tx);
  if (!payload) co_return Fail(closeWith(payload.error()));
  // mu_ is free during the send, but the caller's opLock_ keeps Claim from replacing tx_
  // meanwhile, so the reset below drops exactly what was sent. On failure tx_ stays in place for a
  // retry.
  auto sent = co_await rpcClient_->SendRawTransaction(*tx);
  if (!sent) co_return Fail(sent.error());
  std::lock_guard lk(mu_);
  tx_.reset();
  expiration_ = 0;
  lastClaimTime_ = Clock::now();
  // id_ and amount_ are kept, so the next payment on this channel still has to exceed the total
  // just submitted. Later flushes are measured from this mark.
  prevFlushAmount_ = Fixed64(payload->amount());
  co_return Status{};
}

awaitable<Result<client::Amount>> TrickletClaimer::Claim(Transaction tx) {
  auto h = co_await rpcClient_->GetHeight();
  if (!h) co_return Fail(h.error());
  const auto height = static_cast<uint32_t>(*h);
  // The checks up to the lock use only the transaction, the height and fixed members, so they need
  // no opLock_ and do not delay a running flush.
  auto payload = TrickletPayload(tx);
  if (!payload) co_return Fail(closeWith(payload.error()));
  auto recipient = chain::common::Uint160ParseFromBytes(chain::common::AsBytes(payload->recipient()));
  if (!recipient) co_return Fail(closeWith(recipient.error()));
  if (*recipient != recipientProgramHash_) co_return Fail(closeWith(ErrWrongRecipient));
  if (auto st = chain::transaction::VerifyTransaction(tx, height); !st) co_return Fail(closeWith(st.error()));
  auto sender = chain::common::Uint160ParseFromBytes(chain::common::AsBytes(payload->sender()));
  if (!sender) co_return Fail(closeWith(sender.error()));
  const std::string senderAddress = sender->ToAddress();

  if (!co_await lockOps()) co_return Fail(ErrCanceled());
  // A guard object releases the operation lock on each of the many returns below, including those
  // after a wait.
  struct Unlock {
    TrickletClaimer* c;
    ~Unlock() { c->unlockOps(); }
  } unlock{this};

  std::optional<uint64_t> id;
  Fixed64 amount;
  {
    std::lock_guard lk(mu_);
    // Checked after getting the lock, since the claimer may have been closed while this call
    // waited for it.
    if (closed_) co_return Fail(ErrTrickletClaimerClosed);
    id = id_;
    amount = amount_;
  }
  if (id) {
    if (*id != payload->id()) {
      // The old channel is finished and will never grow: whatever of it is unsubmitted goes to
      // the chain now, however little, so the claimed total only counts submitted money.
      if (auto st = co_await flushLocked(true); !st) co_return Fail(closeWith(st.error()));
      std::lock_guard lk(mu_);
      // Clearing the id completes the switch at once. If the balance query below then fails, a
      // retry is treated as a first payment and the old total is not added twice.
      id_.reset();
      prevClaimedAmount_ += amount_;
      prevFlushAmount_ = Fixed64();
      amount_ = Fixed64();
    } else if (amount >= Fixed64(payload->amount())) {
      co_return Fail(closeWith(ErrInvalidAmount));
    }
  }

  auto balance = co_await rpcClient_->BalanceByAddress(senderAddress);
  if (!balance) co_return Fail(balance.error());
  Fixed64 prevFlush;
  {
    std::lock_guard lk(mu_);
    // Read here rather than together with id and amount, because a channel switch above resets it
    // to zero.
    prevFlush = prevFlushAmount_;
  }
  // The part already flushed no longer has to come from the balance, so it is added back. For a
  // total of 10 with 6 flushed and no fee, a balance of 4 is enough, since 4 + 6 covers 10.
  if (balance->ToFixed64() + prevFlush < Fixed64(payload->amount()) + Fixed64(tx.Msg().unsigned_tx().fee())) {
    co_return Fail(closeWith(ErrInsufficientBalance));
  }
  // At height 100 an expiry of 103 is refused and 104 accepted, which leaves some blocks for
  // submission. The height is the one fetched at the start of this call.
  if (payload->txn_expiration() <= height + 3) co_return Fail(closeWith(ErrExpiredTrickletTx));
  if (payload->tricklet_expiration() <= height + 3) co_return Fail(closeWith(ErrExpiredTricklet));

  std::lock_guard lk(mu_);
  const uint32_t expiration = payload->txn_expiration();
  // The state changes only after every check has passed. lastClaimTime_ is left alone, so the
  // claim interval counts from the last flush and a steady stream of payments cannot keep
  // postponing submission.
  tx_ = std::move(tx);
  id_ = payload->id();
  expiration_ = expiration;
  amount_ = Fixed64(payload->amount());
  co_return client::Amount(prevClaimedAmount_ + amount_);
}

// Static with an owning parameter: the coroutine frame holds the pointer, so the object outlives
// every wait in the loop.
awaitable<void> TrickletClaimer::claimLoop(std::shared_ptr<TrickletClaimer> self) {
  for (;;) {
    co_await SleepFor(self->timing_.poll, self->closeCtx_);
    if (self->IsClosed()) break;
    Held held = self->snapshot();
    if (!held.tx || held.amount - held.prevFlushAmount < self->minFlushAmount_) continue;
    const auto sinceClaim = Clock::now() - held.lastClaimTime;
    // Once the interval has passed, the flush goes ahead without asking for the height. The expiry
    // matters only while there is still time to wait.
    if (sinceClaim < self->claimInterval_) {
      auto h = co_await self->rpcClient_->GetHeight();
      if (!h) {
        self->onError_->receive(h.error());
        continue;
      }
      const auto height = static_cast<uint32_t>(*h);
      if (held.expiration > height + 2) {
        // With expiry 110 at height 100 this gives 8 blocks, or 160 seconds at the default block
        // time. The condition above keeps the unsigned subtraction from wrapping.
        auto untilExpiry = self->timing_.block * static_cast<int64_t>(held.expiration - height - 2);
        auto wait = std::min<Clock::duration>(self->claimInterval_ - sinceClaim, untilExpiry);
        if (co_await SleepFor(wait, self->closeCtx_)) continue;
        break;
      }
    }
    if (auto st = co_await self->Flush(); !st) {
      // A failed flush ends the loop, but the transaction is still held, so the lingering flush
      // below tries it again.
      self->Close();
      self->onError_->receive(st.error());
      break;
    }
  }
  co_await self->lingeringFlush();
  // Closed last, after the final flush. Errors from that flush are only logged and do not reach
  // this notification.
  self->onError_->close();
}

awaitable<void> TrickletClaimer::lingeringFlush() {
  const auto start = Clock::now();
  for (;;) {
    // Flush runs before the time check, so even a linger of zero gets one attempt. With a linger
    // of 90 seconds and a poll of 60, failing attempts start at about 0, 60 and 90 seconds.
    auto st = co_await Flush();
    if (st) break;
    log::Printf("Flush tricklet txn error: {}", st.error().Message());
    auto elapsed = Clock::now() - start;
    if (elapsed > linger_) break;
    // Sleeps without closeCtx_, which is already cancelled by now and would end each pause at
    // once.
    co_await SleepFor(std::min<Clock::duration>(linger_ - elapsed, timing_.poll));
  }
}

// ---- forwarders of the three client types ----

Result<std::shared_ptr<Tricklet>> Wallet::NewTricklet(std::string recipientAddress, std::string fee,
                                                      uint32_t duration) {
  // Locking the weak pointer turns a wallet not owned by a shared_ptr into an error result, where
  // shared_from_this would throw.
  auto self = weak_from_this().lock();
  if (!self) return Fail(ErrNilClient);
  // The wallet serves as both the height source and the signer. The client:: prefix is needed
  // because the member of the same name hides the free function.
  return client::NewTricklet(self, self, std::move(recipientAddress), std::move(fee), duration);
}

awaitable<Result<std::shared_ptr<TrickletClaimer>>> Wallet::NewTrickletClaimer(
    std::string recipientAddress, int32_t claimIntervalMs, int32_t lingerMs, std::string minFlushAmount,
    std::shared_ptr<client::OnError> onError) {
  auto self = weak_from_this().lock();
  if (!self) co_return Fail(ErrNilClient);
  // An empty recipient means payments to this wallet's own address.
  if (recipientAddress.empty()) recipientAddress = Address();
  co_return co_await client::NewTrickletClaimer(self, std::move(recipientAddress), claimIntervalMs, lingerMs,
                                                std::move(minFlushAmount), std::move(onError));
}

Result<std::shared_ptr<Tricklet>> Client::NewTricklet(std::string recipientAddress, std::string fee,
                                                      uint32_t duration) {
  return client::NewTricklet(shared_from_this(), wallet(), std::move(recipientAddress), std::move(fee), duration);
}

awaitable<Result<std::shared_ptr<TrickletClaimer>>> Client::NewTrickletClaimer(
    std::string recipientAddress, int32_t claimIntervalMs, int32_t lingerMs, std::string minFlushAmount,
    std::shared_ptr<client::OnError> onError) {
  if (recipientAddress.empty()) recipientAddress = OwnWalletAddress();
  co_return co_await client::NewTrickletClaimer(shared_from_this(), std::move(recipientAddress), claimIntervalMs,
                                                lingerMs, std::move(minFlushAmount), std::move(onError));
}

Result<std::shared_ptr<Tricklet>> MultiClient::NewTricklet(std::string recipientAddress, std::string fee,
                                                           uint32_t duration) {
  auto c = GetDefaultClient();
  if (!c) return Fail(ErrNilClient);
  // Queries go through the multi-client itself, while the default client only supplies the signing
  // wallet.
  return client::NewTricklet(shared_from_this(), c->wallet(), std::move(recipientAddress), std::move(fee), duration);
}

awaitable<Result<std::shared_ptr<TrickletClaimer>>> MultiClient::NewTrickletClaimer(
    std::string recipientAddress, int32_t claimIntervalMs, int32_t lingerMs, std::string minFlushAmount,
    std::shared_ptr<client::OnError> onError) {
  // The default address is filled in before the factory parses it, so the claimer's recipient and
  // program hash agree.
  if (recipientAddress.empty()) recipientAddress = OwnWalletAddress();
  co_return co_await client::NewTrickletClaimer(shared_from_this(), std::move(recipientAddress), claimIntervalMs,
                                                lingerMs, std::move(minFlushAmount), std::move(onError));
}

}  // namespace karvel::client
