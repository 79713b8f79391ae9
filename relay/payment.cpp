/*
 * Settles relay traffic from both ends and sends topic subscriptions in the background. On the
 * paying side a loop prices the bytes counted since the last payment, raises the total of a
 * tricklet and writes the resulting transaction to a payment stream. On the receiving side
 * PaymentChecker claims those transactions and compares the claimed total with what the session
 * cost a while ago, closing the session when the gap stays too large. Its tasks share the claim
 * results under one mutex and stop through one context. Subscriptions pass through a bounded queue
 * that a single worker empties.
 */
#include "relay/payment.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/log.h"
#include "chain/common/fixed64.h"
#include "relay/common.h"

namespace karvel::relay {

using chain::transaction::Transaction;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kMiB = 1048576;

// Out-of-range sums and products stick at the int64 limits instead of wrapping, so a huge amount
// can't turn negative.
int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// The product is formed in 128 bits before dividing, which keeps the fraction of a MiB: 1572864
// bytes at a raw price of 3 give 4718592 / 1048576 = 4, the half unit being dropped.
Fixed64 PriceBytes(uint64_t bytes, Fixed64 pricePerMiB) {
  // Division of __int128 truncates towards zero, as the amount must.
  return Fixed64(Saturate(static_cast<__int128>(bytes) * pricePerMiB.GetData() / kMiB));
}

Fixed64 AddAmounts(Fixed64 a, Fixed64 b) {
  return Fixed64(Saturate(static_cast<__int128>(a.GetData()) + b.GetData()));
}

// The fee is a share of the amount, but at least minFee: a raw amount of 1000 at ratio 0.25 gives
// 250, which a minimum of 300 lifts to 300.
Fixed64 ComputeTrickletFee(Fixed64 amount, double ratio, Fixed64 minFee) {
  double f = static_cast<double>(amount.GetData()) * ratio;
  int64_t fee = 0;
  // Casting a double beyond the int64 range is undefined, so values near 2^63 (about 9.22e18) are
  // capped before the cast.
  if (f >= 9.2e18) {
    fee = std::numeric_limits<int64_t>::max();
  } else if (f > 0) {  // NaN and negative products give no fee beyond the minimum
    fee = static_cast<int64_t>(f);
  }
  return Fixed64(std::max(fee, minFee.GetData()));
}

// ---- payer ----

awaitable<Result<Transaction>> incrementTricklet(client::Tricklet& tricklet, Fixed64 amount, std::string fee,
                                                 std::chrono::milliseconds retryPause) {
  std::optional<Error> last;
  for (int i = 0; i < kSendTrickletTries; ++i) {
    if (i > 0) co_await SleepFor(retryPause);
    auto tx = co_await tricklet.IncrementAmount(amount.String(), fee);
    if (tx) {
      // Only failed calls are repeated; a call that succeeds with an empty transaction ends the
      // tries at once.
      if (tx->Msg().ByteSizeLong() == 0) {
        last = Error::New("empty transaction");
        break;
      }
      co_return std::move(*tx);
    }
    last = tx.error();
  }
  co_return Fail(Wrapf(*last, "send tricklet tx failed: {}", *last));
}

// One transaction makes one message, the unit that handlePaymentStream reads back on the other
// side.
awaitable<Status> writePayment(Conn& stream, const Transaction& tx) {
  auto data = tx.Marshal();
  if (!data) co_return Fail(data.error());
  co_return co_await WriteVarBytes(stream, chain::common::AsBytes(*data));
}

// When the write fails, the tricklet has already grown but the caller gets only the error.
// startPayment therefore runs the two steps itself and keeps the transaction for another attempt.
awaitable<Status> sendTricklet(client::Tricklet& tricklet, Conn& stream, Fixed64 amount, std::string fee,
                               std::chrono::milliseconds retryPause) {
  auto tx = co_await incrementTricklet(tricklet, amount, std::move(fee), retryPause);
  if (!tx) co_return Fail(tx.error());
  co_return co_await writePayment(stream, *tx);
}

// Runs until the session is closed or minFee proves unreadable. Each round that fails is logged or
// skipped and tried again after the next poll, with the paid counters unchanged, so its traffic
// stays due. An empty fee means that it is worked out from the first amount paid and then kept.
// The Common object is held by reference and must outlive this coroutine.
awaitable<void> startPayment(Common& c, PaymentCounters k, std::string fee, std::string minFee, double feeRatio,
                             PaymentStreamGetter getter, PayerTiming timing, TrickletMaker makeTricklet) {
  if (!makeTricklet) {
    makeTricklet = [&c](const std::string& receiver, const std::string& f,
                        uint32_t duration) -> Result<std::shared_ptr<client::Tricklet>> {
      const auto& mc = c.Client();
      if (!mc) return Fail("no multi-client to pay with");
      return mc->NewTricklet(receiver, f, duration);
    };
  }
  auto lastPayment = Clock::now();
  std::shared_ptr<client::Tricklet> tricklet;
  std::string feeText = std::move(fee);
  // The counters up to which the current channel's total already pays, and its newest
  // transaction while that has not reached the relay. They run ahead of the paid counters only
  // while a payment has failed, so a retry adds just the traffic since then.
  uint64_t inChannelE = k.entryToExitPaid->load(), inChannelX = k.exitToEntryPaid->load();
  std::optional<Transaction> unsent;

  for (;;) {
    co_await SleepFor(timing.poll);
    if (c.IsClosed()) co_return;
    uint64_t e = k.entryToExit->load(), x = k.exitToEntry->load();
    const uint64_t paidE = k.entryToExitPaid->load(), paidX = k.exitToEntryPaid->load();
    const uint64_t unpaid = (e + x) - (paidE + paidX);
    // Either condition alone makes a payment due: enough unpaid bytes, or enough time since the
    // last payment. After an idle interval the amount below is zero, so nothing is sent until new
    // traffic has a price.
    if (unpaid <= timing.unpaidBytes && Clock::now() - lastPayment <= timing.interval) continue;

    // This second reading fixes what the payment covers. Bytes counted during the awaits below are
    // left for a later round.
    e = k.entryToExit->load();
    x = k.exitToEntry->load();
    const Prices prices = c.GetPrice();
    const Fixed64 amount =
        AddAmounts(PriceBytes(e - paidE, prices.entryToExit), PriceBytes(x - paidX, prices.exitToEntry));
    if (amount <= Fixed64(0)) continue;

    // Taken before the awaits, so the next interval runs from when the amount was set, not from
    // when the write finished.
    const auto payTime = Clock::now();
    auto target = co_await getter();
    if (!target) {
      log::Printf("Get payment stream err: {}", target.error());
      continue;
    }
    if (target->receiver.empty()) continue;
    if (!target->stream) {
      log::Printf("Get payment stream err: {}", "no payment stream");
      continue;
    }
    if (!tricklet || tricklet->Recipient() != target->receiver) {
      auto t = makeTricklet(target->receiver, feeText, kTrickletDuration);
      if (!t) {
        log::Printf("Create tricklet err: {}", t.error());
        // Without a tricklet the next round tries to create one again, even for the same receiver.
        tricklet.reset();
        continue;
      }
      // A new channel starts empty: it pays for everything since the last payment that arrived.
      tricklet = std::move(*t);
      inChannelE = paidE;
      inChannelX = paidX;
      // A transaction kept from the previous channel belongs to another receiver and must not be
      // sent to this one.
      unsent.reset();
    }
    if (feeText.empty()) {
      auto minimum = chain::common::StringToFixed64(minFee);
      if (!minimum) {
        log::Printf("minTrickletFee to Fixed64 err: {}", minimum.error());
        // The same text would fail in every later round, so paying ends here.
        co_return;
      }
      feeText = ComputeTrickletFee(amount, feeRatio, *minimum).String();
    }

    // The channel total is cumulative, so only what it lacks is added. If a write failed after the
    // total covered 10 MiB and the counters now show 12 MiB, delta prices 2 MiB, while amount
    // still prices all 12 when nothing was paid before.
    const Fixed64 delta = AddAmounts(PriceBytes(e - inChannelE, prices.entryToExit),
                                     PriceBytes(x - inChannelX, prices.exitToEntry));
    if (delta > Fixed64(0)) {
      auto tx = co_await incrementTricklet(*tricklet, delta, feeText, timing.retryPause);
      if (!tx) {
        log::Printf("Send tricklet err: {}", tx.error());
        continue;
      }
      // Recorded before the write: if that fails, the channel already includes these bytes, and
      // adding them again would pay twice.
      unsent = std::move(*tx);
      inChannelE = e;
      inChannelX = x;
    }
    if (!unsent) continue;
    // When delta was zero, this sends the transaction kept from an earlier failed write once more.
    if (auto st = co_await writePayment(*target->stream, *unsent); !st) {
      log::Printf("Send tricklet err: {}", st.error());
      continue;
    }
    log::Printf("send tricklet success: {}", amount.String());
    // The channel's counters are stored rather than the latest readings. Bytes whose price rounded
    // to zero were not added to the channel, so they stay unpaid and count towards a later
    // payment.
    k.entryToExitPaid->store(inChannelE);
    k.exitToEntryPaid->store(inChannelX);
    lastPayment = payTime;
    unsent.reset();
  }
}

awaitable<Result<std::shared_ptr<Conn>>> openPaymentStream(const PaymentSession& session) {
  auto stream = co_await session.openStream();
  if (!stream) {
    // Failing to open a stream gives up the whole session, whereas failing to write the metadata
    // below closes just the stream.
    if (session.closeSession) session.closeSession();
    co_return Fail(stream.error());
  }
  pb::StreamMetadata md;
  md.set_is_payment(true);
  if (auto st = co_await writeStreamMetadata(**stream, md); !st) {
    Close(*stream);
    co_return Fail(st.error());
  }
  co_return std::move(*stream);
}

// ---- receiving side ----

SessionTotals SessionCost(const std::array<uint64_t, 256>& entryToExit, const std::array<uint64_t, 256>& exitToEntry,
                          const std::vector<std::string>& servicePrices) {
  SessionTotals t;
  for (std::size_t i = 0; i < 256; ++i) {
    if (entryToExit[i] == 0 && exitToEntry[i] == 0) continue;
    // Bytes are counted before the price is looked up, so a service with a missing or unreadable
    // price raises the byte total but not the cost.
    t.bytes += entryToExit[i] + exitToEntry[i];
    if (i >= servicePrices.size()) continue;
    auto p = ParsePrice(servicePrices[i]);
    if (!p) continue;
    t.cost = AddAmounts(t.cost, AddAmounts(PriceBytes(entryToExit[i], p->entryToExit),
                                           PriceBytes(exitToEntry[i], p->exitToEntry)));
  }
  return t;
}

// A payer keeps up when the claims cover the delayed cost, or when it paid recently and only a
// tolerated number of bytes is open. The first byte comparison also stops the unsigned subtraction
// from wrapping: bytesPaid comes from current totals and can be ahead of the delayed ones.
bool PaymentKeepsUp(Fixed64 lastClaimed, SessionTotals delayed, uint64_t bytesPaid, Clock::duration sinceLastPayment,
                    const PaymentCheckTiming& timing) {
  if (lastClaimed >= delayed.cost) return true;
  return sinceLastPayment <= timing.interval &&
         (delayed.bytes <= bytesPaid || delayed.bytes - bytesPaid <= timing.unpaidBytes);
}

// Two allowances apply: a tenth of the cost, and the average price of one MiB. With a cost of 1000
// over 5 MiB, a claim of 900 passes at once. A claim of 850 is short by 150, less than the 200
// that one MiB costs, and passes too. A claim of 700 is short by 300 and has fallen behind.
bool PaymentFellBehind(Fixed64 lastClaimed, SessionTotals delayed) {
  const int64_t cost = delayed.cost.GetData();
  if (static_cast<double>(lastClaimed.GetData()) >= std::trunc(0.9 * static_cast<double>(cost))) return false;
  const __int128 shortfall = static_cast<__int128>(cost) - lastClaimed.GetData();
  // Without bytes there is no average price, and dividing by them would fail; any shortfall then
  // counts.
  if (delayed.bytes == 0) return shortfall > 0;
  const __int128 pricePerMiB = static_cast<__int128>(cost) * kMiB / delayed.bytes;
  return pricePerMiB < shortfall;
}

PaymentChecker::PaymentChecker(std::shared_ptr<client::TrickletClaimer> claimer,
                               std::function<SessionTotals()> totals, std::function<void()> closeSession,
                               PaymentCheckTiming timing)
    : claimer_(std::move(claimer)),
      totals_(std::move(totals)),
      closeSession_(std::move(closeSession)),
      timing_(timing),
      lastPayment_(Clock::now()) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

PaymentChecker::~PaymentChecker() { cancel_(); }

// Each task holds a shared pointer, so the object outlives its tasks and must itself be owned by
// one already. Without cutOff only claim errors are watched, and no amounts are compared.
void PaymentChecker::Start(Executor ex, bool cutOff) {
  auto self = shared_from_this();
  tasks_.Spawn(ex, [](std::shared_ptr<PaymentChecker> s) -> awaitable<void> { co_await s->checkTrickletClaim(); }(self),
               "payment claim errors");
  if (!cutOff) return;
  tasks_.Spawn(ex, [](std::shared_ptr<PaymentChecker> s) -> awaitable<void> { co_await s->sampleTotals(); }(self),
               "payment totals");
  tasks_.Spawn(ex, [](std::shared_ptr<PaymentChecker> s) -> awaitable<void> { co_await s->checkPayment(); }(self),
               "payment check");
}

Fixed64 PaymentChecker::LastClaimed() const {
  std::lock_guard lk(mu_);
  return lastClaimed_;
}
uint64_t PaymentChecker::BytesPaid() const {
  std::lock_guard lk(mu_);
  return bytesPaid_;
}
Clock::time_point PaymentChecker::LastPaymentTime() const {
  std::lock_guard lk(mu_);
  return lastPayment_;
}
SessionTotals PaymentChecker::delayed() const {
  std::lock_guard lk(mu_);
  return delayed_;
}

void PaymentChecker::cutOff() {
  closed_ = true;
  // Both the claim watcher and the payment check can get here; the exchange lets closeSession_ run
  // only once.
  if (!sessionClosed_.exchange(true) && closeSession_) closeSession_();
}

awaitable<Result<client::Amount>> PaymentChecker::trickletClaim(ByteSpan data) {
  if (data.empty()) co_return Fail("empty txn bytes");
  Transaction tx;
  if (auto st = tx.Unmarshal(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())); !st) {
    co_return Fail(Wrapf(st.error(), "couldn't unmarshal payment stream data: {}", st.error()));
  }
  if (!tx.Msg().has_unsigned_tx()) co_return Fail("nil txn body");
  co_return co_await claimer_->Claim(std::move(tx));
}

// Reads messages until the stream or the claimer fails, so it ends with an error even when the
// peer simply stops. A message whose tries all fail while the claimer stays open is dropped, and
// the next one is read.
awaitable<Status> PaymentChecker::handlePaymentStream(Conn& stream) {
  for (;;) {
    auto msg = co_await ReadVarBytes(stream, MaxPaymentMsgSize);
    if (!msg) co_return Fail(Wrapf(msg.error(), "couldn't read payment stream: {}", msg.error()));
    // While the session has cost nothing, a payment is discarded unclaimed and doesn't count as
    // the last payment.
    if (totals_().cost == Fixed64(0)) continue;
    std::optional<Error> last;
    for (int i = 0; i < kClaimTries; ++i) {
      if (i > 0 && !co_await SleepFor(timing_.claimPause, ctx_)) co_return Fail(ErrClosed());
      auto claimed = co_await trickletClaim(*msg);
      if (!claimed) {
        log::Printf("could't claim tricklet: {}", claimed.error());
        last = claimed.error();
        continue;
      }
      // The bytes paid: the share of the session's bytes that the claimed total covers.
      const auto now = totals_();
      const int64_t amount = claimed->Int64();
      uint64_t paid = now.bytes;
      // A claim that covers the whole cost pays for all bytes. Otherwise the share is
      // proportional: 400 claimed of a cost of 1000 over 10485760 bytes pays for 4194304. The
      // product needs 128 bits, and a zero or negative claim pays for none.
      if (amount < now.cost.GetData()) {
        paid = amount <= 0 ? 0
                           : static_cast<uint64_t>(static_cast<unsigned __int128>(now.bytes) *
                                                   static_cast<uint64_t>(amount) /
                                                   static_cast<uint64_t>(now.cost.GetData()));
      }
      // Taken after the last await of this try and released by the break, so the mutex isn't held
      // while the coroutine is suspended.
      std::lock_guard lk(mu_);
      lastClaimed_ = claimed->ToFixed64();
      lastPayment_ = Clock::now();
      bytesPaid_ = paid;
      last.reset();
      break;
    }
    if (last && claimer_->IsClosed()) {
      log::Printf("trickletclaimer closed: {}", *last);
      co_return Fail(*last);
    }
  }
}

// A claim error alone is just logged; the session is cut off once the claimer has closed or its
// error channel has ended. Cancelling the context returns without a cut-off.
awaitable<void> PaymentChecker::checkTrickletClaim() {
  const auto& onError = claimer_->OnError();
  for (;;) {
    auto r = co_await (ctx_.Wait() || onError->Next());
    if (r.index() == 0) co_return;
    auto& err = std::get<1>(r);
    if (!err) break;  // the claim task ended: the claimer is closed
    log::Printf("Couldn't claim tricklet: {}", *err);
    if (claimer_->IsClosed()) break;
  }
  // Close sets closed_ before it closes the claimer, so an ordinary shutdown doesn't call
  // closeSession_ from here.
  if (!closed_) cutOff();
}

// Works as a delay line: the queue keeps the samples younger than timing_.delay, and delayed_
// takes the newest one that has reached that age. With a delay of 3 s, a pass at 10 s moves the
// samples up to 7 s out and keeps the last of them. Until the first sample is old enough, delayed_
// keeps its initial value.
awaitable<void> PaymentChecker::sampleTotals() {
  for (;;) {
    auto now = Clock::now();
    auto t = totals_();
    {
      std::lock_guard lk(mu_);
      samples_.emplace_back(now, t);
      while (!samples_.empty() && samples_.front().first <= now - timing_.delay) {
        delayed_ = samples_.front().second;
        samples_.pop_front();
      }
    }
    if (!co_await SleepFor(timing_.sample, ctx_)) co_return;
  }
}

awaitable<void> PaymentChecker::checkPayment() {
  while (!closed_) {
    if (!co_await SleepFor(timing_.poll, ctx_)) co_return;
    const auto d = delayed();
    Fixed64 claimed;
    uint64_t bytesPaid;
    Clock::time_point last;
    {
      // The three values are copied under one lock so that they stem from the same claim.
      std::lock_guard lk(mu_);
      claimed = lastClaimed_;
      bytesPaid = bytesPaid_;
      last = lastPayment_;
    }
    if (PaymentKeepsUp(claimed, d, bytesPaid, Clock::now() - last, timing_)) continue;
    if (!co_await SleepFor(timing_.grace, ctx_)) co_return;
    // After the grace period the new claim is set against the same delayed totals as before, so
    // traffic during the wait isn't held against the payer.
    claimed = LastClaimed();
    if (!PaymentFellBehind(claimed, d)) continue;
    cutOff();
    log::Printf("Not enough payment. Since last payment: {}. Last claimed: {}, expected: {}",
                FormatDuration(Clock::now() - LastPaymentTime()), claimed.String(), d.cost.String());
    co_return;
  }
}

// closed_ comes first so that the tasks take what follows as a shutdown, not a failure. Waiting
// comes last, after the cancel has woken the tasks from their pauses.
awaitable<void> PaymentChecker::Close() {
  closed_ = true;
  if (claimer_) claimer_->Close();
  cancel_();
  co_await tasks_.Wait();
}

awaitable<Result<std::shared_ptr<client::TrickletClaimer>>> NewSessionClaimer(client::MultiClient& mc,
                                                                              std::string beneficiaryAddr,
                                                                              int32_t claimIntervalSeconds,
                                                                              std::string minFlushAmount) {
  auto onError = std::shared_ptr<client::OnError>(client::NewOnError(co_await asio::this_coro::executor, 1));
  // Multiplying in 64 bits avoids overflow: 3000000 seconds become 3000000000 ms, which is then
  // limited to 2147483647. Negative intervals become 0.
  const int64_t ms = static_cast<int64_t>(claimIntervalSeconds) * 1000;
  const int32_t intervalMs = static_cast<int32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int32_t>::max()));
  co_return co_await mc.NewTrickletClaimer(std::move(beneficiaryAddr), intervalMs, kClaimerLingerMs,
                                           std::move(minFlushAmount), std::move(onError));
}

// ---- subscription queue ----

SubscribeQueue::SubscribeQueue(SubscribeQueueTiming timing) : timing_(timing) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

SubscribeQueue::~SubscribeQueue() { cancel_(); }

// False means that the request was not taken, because the queue is stopped or full. The first
// accepted request starts the worker, and its executor serves all later ones.
bool SubscribeQueue::Add(Executor ex, subscribeData d) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    if (queue_.size() >= kCapacity) {
      log::Println("Subscribe queue full, discard request.");
      return false;
    }
    queue_.push_back(std::move(d));
    if (!started_) {
      started_ = true;
      start = true;
      wake_ = std::make_shared<Channel<bool>>(ex, 1);
    }
    // One slot is enough, even if the signal finds it full: the worker looks at the queue again
    // after each wake-up and waits only when it is empty.
    wake_->TrySend(true);
  }
  // Outside the lock: the worker takes it as soon as it runs.
  if (start) tasks_.Spawn(ex, worker(), "subscribe worker");
  return true;
}

std::size_t SubscribeQueue::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

// Requests still queued are discarded. One already being sent is not taken back; this waits until
// the worker has left it.
awaitable<void> SubscribeQueue::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    queue_.clear();
  }
  cancel_();
  co_await tasks_.Wait();
}

// Sends one request at a time, with a pause after each, whether it succeeded or not. A request
// leaves the queue before it is sent, so Pending doesn't count it.
awaitable<void> SubscribeQueue::worker() {
  for (;;) {
    std::optional<subscribeData> d;
    std::shared_ptr<Channel<bool>> wake;
    {
      std::lock_guard lk(mu_);
      if (stopped_) co_return;
      wake = wake_;
      if (!queue_.empty()) {
        d = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!d) {
      auto r = co_await (ctx_.Wait() || wake->Receive());
      if (r.index() == 0) co_return;
      continue;
    }
    co_await subscribeOne(std::move(*d));
    if (!co_await SleepFor(timing_.afterRequest, ctx_)) co_return;
  }
}

// Nobody is told of a failure: after kTries attempts the request is dropped with only log lines
// left. A failed nonce lookup uses up an attempt too.
awaitable<void> SubscribeQueue::subscribeOne(subscribeData d) {
  for (int i = 0; i < kTries; ++i) {
    if (i > 0 && !co_await SleepFor(timing_.retryPause, ctx_)) co_return;
    if (d.replaceTxPool) {
      // Fetched anew for each attempt, so a retry doesn't depend on a nonce read before the
      // previous failure.
      auto nonce = co_await d.client.getNonce(ctx_, false);
      if (!nonce) {
        log::Printf("get nonce error: {}", nonce.error());
        continue;
      }
      d.config.Nonce = *nonce;
      d.config.FixNonce = true;
    }
    auto hash = co_await d.client.subscribe(d.identifier, d.topic, d.duration, d.meta, d.config);
    if (hash) {
      log::Printf("Subscribed to topic {} success: {}", d.topic, *hash);
      co_return;
    }
    log::Printf("subscribe to topic {} error: {}", d.topic, hash.error());
  }
}

SubscribeQueue& processSubscribeQueue() {
  // The pointer is set once, even with concurrent first calls, and the object is not destroyed at
  // exit, so late callers don't meet a dead queue.
  static SubscribeQueue* q = new SubscribeQueue();  // lives for the process; Stop ends its worker
  return *q;
}

void addToSubscribeQueue(Executor ex, std::shared_ptr<client::MultiClient> mc, std::string identifier,
                         std::string topic, uint32_t duration, std::string meta, client::TransactionConfig config,
                         bool replaceTxPool) {
  subscribeData d;
  d.client = SubscribeClient::Of(std::move(mc));
  d.identifier = std::move(identifier);
  d.topic = std::move(topic);
  d.duration = duration;
  d.meta = std::move(meta);
  d.config = std::move(config);
  d.replaceTxPool = replaceTxPool;
  // The result is ignored, so the caller doesn't learn that a full or stopped queue turned the
  // request away.
  processSubscribeQueue().Add(ex, std::move(d));
}

}  // namespace karvel::relay
