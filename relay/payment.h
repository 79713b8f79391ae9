#pragma once
// Paying a relay for the bytes it carries, checking such payments on the receiving side, and the
// queue of topic subscriptions.
//
// Payer: every poll it compares the exit's byte counters with the paid ones; past the unpaid-byte
// threshold or the payment interval it prices the unpaid bytes with the relay's current prices,
// adds the amount to a micro-payment channel towards the relay's receiver and writes the signed
// transaction, one framed message, on the payment stream. Every transaction carries the channel's
// running total, so a payment that failed is simply made again at the next poll (through a fresh
// stream from the getter); bytes whose amount is already in the channel are not added twice.
//
// Receiver: each payment read from the stream goes to a TrickletClaimer; the check compares what
// was claimed with the session's cost as it stood a little earlier and cuts the session off when
// the payments fall well behind.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/channel.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "chain/transaction/transaction.h"
#include "client/config.h"
#include "client/multiclient.h"
#include "client/tricklet.h"
#include "relay/wire.h"

namespace karvel::relay {

class Common;

// ---- pricing ----

// Bytes priced at pricePerMiB (per 1048576 bytes), truncated towards zero. The product is taken
// in 128 bits; a result outside the 64-bit range saturates.
Fixed64 PriceBytes(uint64_t bytes, Fixed64 pricePerMiB);
// a + b, saturating at the 64-bit range.
Fixed64 AddAmounts(Fixed64 a, Fixed64 b);

// ---- payer ----

// The exit's byte counters. The payer only reads the first two and only it writes the paid ones.
struct PaymentCounters {
  std::atomic<uint64_t>* entryToExit = nullptr;
  std::atomic<uint64_t>* exitToEntry = nullptr;
  std::atomic<uint64_t>* entryToExitPaid = nullptr;
  std::atomic<uint64_t>* exitToEntryPaid = nullptr;
};

// The current payment stream and the wallet address the payments go to.
struct PaymentTarget {
  std::shared_ptr<Conn> stream;
  std::string receiver;
};
using PaymentStreamGetter = std::function<awaitable<Result<PaymentTarget>>()>;

// Makes the channel towards a receiver (fee text, duration in blocks).
using TrickletMaker =
    std::function<Result<std::shared_ptr<client::Tricklet>>(const std::string& receiver, const std::string& fee,
                                                            uint32_t duration)>;

struct PayerTiming {
  std::chrono::milliseconds poll{100};
  uint64_t unpaidBytes = 33554432;           // pay when more than this is unpaid...
  std::chrono::milliseconds interval{60000};  // ...or more than this passed since the last payment
  std::chrono::milliseconds retryPause{1000};  // between the tries of one increment
};

inline constexpr uint32_t kTrickletDuration = 129600;  // blocks
inline constexpr int kSendTrickletTries = 3;

// The payer task of an exit: runs until c is closed, or until the minimum fee text (needed only
// without a fixed fee) does not parse. Without a maker the tricklets come from c's multi-client.
awaitable<void> startPayment(Common& c, PaymentCounters counters, std::string fee, std::string minFee,
                             double feeRatio, PaymentStreamGetter getter, PayerTiming timing = {},
                             TrickletMaker makeTricklet = {});

// The fee of a payment without a fixed fee: amount × ratio, truncated, but at least minFee.
Fixed64 ComputeTrickletFee(Fixed64 amount, double ratio, Fixed64 minFee);

// Adds amount to the channel, up to three tries retryPause apart; "send tricklet tx failed: %v".
awaitable<Result<chain::transaction::Transaction>> incrementTricklet(client::Tricklet& tricklet, Fixed64 amount,
                                                                     std::string fee,
                                                                     std::chrono::milliseconds retryPause);
// Writes one payment transaction as a framed message.
awaitable<Status> writePayment(Conn& stream, const chain::transaction::Transaction& tx);
// incrementTricklet, then writePayment.
awaitable<Status> sendTricklet(client::Tricklet& tricklet, Conn& stream, Fixed64 amount, std::string fee,
                               std::chrono::milliseconds retryPause = std::chrono::seconds(1));

// What openPaymentStream needs of a relay session: opening a stream, and closing the session.
struct PaymentSession {
  std::function<awaitable<Result<std::shared_ptr<Conn>>>()> openStream;
  std::function<void()> closeSession;
};
// Opens a stream and writes StreamMetadata{is_payment}. A stream that cannot be opened closes the
// session; a write error closes the stream and is returned.
awaitable<Result<std::shared_ptr<Conn>>> openPaymentStream(const PaymentSession& session);

// ---- receiving side ----

// A session's cost and the bytes it carried so far.
struct SessionTotals {
  Fixed64 cost;
  uint64_t bytes = 0;
};

// The cost of a session from its per-service byte counters; servicePrices[i] is the price text of
// service i (missing or unparsable: the service is left out). All counted bytes are summed.
SessionTotals SessionCost(const std::array<uint64_t, 256>& entryToExit, const std::array<uint64_t, 256>& exitToEntry,
                          const std::vector<std::string>& servicePrices);

struct PaymentCheckTiming {
  std::chrono::milliseconds sample{1000};     // how often the totals are recorded
  std::chrono::milliseconds delay{10000};     // the check compares totals this old
  std::chrono::milliseconds poll{100};        // how often the check runs
  std::chrono::milliseconds interval{60000};  // a payment is due at least this often...
  uint64_t unpaidBytes = 33554432;            // ...and before this many bytes are unpaid
  std::chrono::milliseconds grace{30000};     // how long a late payer is given
  std::chrono::milliseconds claimPause{3000};  // between the tries of one claim
};

inline constexpr int kClaimTries = 3;
inline constexpr int32_t kClaimerLingerMs = 86400000;

// The first decision of the payment check: payments keep up when the claimed total covers the
// delayed cost, or when the last payment is recent and few enough bytes are unpaid.
bool PaymentKeepsUp(Fixed64 lastClaimed, SessionTotals delayed, uint64_t bytesPaid,
                    std::chrono::steady_clock::duration sinceLastPayment, const PaymentCheckTiming& timing);
// The second, after the grace period: true cuts the session off. The claimed total is below 0.9 of
// the delayed cost and the shortfall is more than the price of one MiB.
bool PaymentFellBehind(Fixed64 lastClaimed, SessionTotals delayed);

// The receiving side of one relay session's payments. totals reports the session's cost and bytes;
// closeSession is called once when the session is cut off (the claimer closed, or not paid enough).
class PaymentChecker : public std::enable_shared_from_this<PaymentChecker> {
 public:
  PaymentChecker(std::shared_ptr<client::TrickletClaimer> claimer, std::function<SessionTotals()> totals,
                 std::function<void()> closeSession, PaymentCheckTiming timing = {});
  ~PaymentChecker();

  // Starts watching the claimer's errors and, when cutOff is set, the payment check.
  void Start(Executor ex, bool cutOff);

  // Reads payments (the stream's metadata already read) until the stream ends ("couldn't read
  // payment stream: %v") or the claimer has closed.
  awaitable<Status> handlePaymentStream(Conn& stream);
  // One payment's bytes to the claimer: the claimed total.
  awaitable<Result<client::Amount>> trickletClaim(ByteSpan data);

  Fixed64 LastClaimed() const;
  uint64_t BytesPaid() const;
  std::chrono::steady_clock::time_point LastPaymentTime() const;
  // Cut off by the checker, or closed.
  bool IsClosed() const { return closed_.load(); }
  const std::shared_ptr<client::TrickletClaimer>& Claimer() const { return claimer_; }

  // The session's streams are gone: closes the claimer, ends the tasks and waits for them.
  awaitable<void> Close();

 private:
  awaitable<void> checkTrickletClaim();
  awaitable<void> sampleTotals();
  awaitable<void> checkPayment();
  void cutOff();
  SessionTotals delayed() const;

  std::shared_ptr<client::TrickletClaimer> claimer_;
  std::function<SessionTotals()> totals_;
  std::function<void()> closeSession_;
  PaymentCheckTiming timing_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> sessionClosed_{false};
  Context ctx_;
  CancelFunc cancel_;
  TaskGroup tasks_;

  mutable std::mutex mu_;  // the fields below
  Fixed64 lastClaimed_;
  uint64_t bytesPaid_ = 0;
  std::chrono::steady_clock::time_point lastPayment_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, SessionTotals>> samples_;
  SessionTotals delayed_;
};

// A claimer for one session, as a selling exit makes it: recipient beneficiaryAddr (empty: the
// multi-client's own wallet address), the claim interval in seconds, a linger of 24 h, and an
// error notification with room for one.
awaitable<Result<std::shared_ptr<client::TrickletClaimer>>> NewSessionClaimer(client::MultiClient& mc,
                                                                              std::string beneficiaryAddr,
                                                                              int32_t claimIntervalSeconds,
                                                                              std::string minFlushAmount);

// ---- subscription queue ----

// What the worker needs of a multi-client (or of any chain writer).
struct SubscribeClient {
  std::function<awaitable<Result<int64_t>>(Context, bool txPool)> getNonce;
  std::function<awaitable<Result<std::string>>(std::string identifier, std::string topic, uint32_t duration,
                                               std::string meta, client::TransactionConfig config)>
      subscribe;

  template <typename T>
  static SubscribeClient Of(std::shared_ptr<T> c) {
    SubscribeClient s;
    s.getNonce = [c](Context ctx, bool txPool) { return c->GetNonceContext(std::move(ctx), txPool); };
    s.subscribe = [c](std::string identifier, std::string topic, uint32_t duration, std::string meta,
                      client::TransactionConfig config) -> awaitable<Result<std::string>> {
      co_return co_await c->Subscribe(std::move(identifier), std::move(topic), duration, std::move(meta), &config);
    };
    return s;
  }
};

struct subscribeData {
  SubscribeClient client;
  std::string identifier;
  std::string topic;
  uint32_t duration = 0;
  std::string meta;
  client::TransactionConfig config;
  bool replaceTxPool = false;  // take the chain's nonce (not counting the pool) and fix it
};

struct SubscribeQueueTiming {
  std::chrono::milliseconds retryPause{1000};     // after a failed try
  std::chrono::milliseconds afterRequest{60000};  // after each request
};

// Requests taken one at a time by one worker, which starts with the first request.
class SubscribeQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr int kTries = 3;

  explicit SubscribeQueue(SubscribeQueueTiming timing = {});
  ~SubscribeQueue();
  SubscribeQueue(const SubscribeQueue&) = delete;
  SubscribeQueue& operator=(const SubscribeQueue&) = delete;

  // Offers without waiting; false when the queue is full ("Subscribe queue full, discard
  // request.") or stopped. The first request starts the worker on ex.
  bool Add(Executor ex, subscribeData d);
  // Ends the worker, in a pause too, and waits for it; later requests are dropped.
  awaitable<void> Stop();
  std::size_t Pending() const;

 private:
  awaitable<void> worker();
  awaitable<void> subscribeOne(subscribeData d);

  SubscribeQueueTiming timing_;
  mutable std::mutex mu_;
  std::deque<subscribeData> queue_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<Channel<bool>> wake_;
  Context ctx_;
  CancelFunc cancel_;
  TaskGroup tasks_;
};

// The process's queue.
SubscribeQueue& processSubscribeQueue();

void addToSubscribeQueue(Executor ex, std::shared_ptr<client::MultiClient> mc, std::string identifier,
                         std::string topic, uint32_t duration, std::string meta, client::TransactionConfig config,
                         bool replaceTxPool);

}  // namespace karvel::relay
