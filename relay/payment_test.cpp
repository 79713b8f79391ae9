/*
 * Exercises relay payments on a local ledger and loopback streams, along with the pricing
 * arithmetic, the two decisions of the payment check and the subscription queue. In the payer
 * tests the test thread raises byte counters, a startPayment task on the runtime turns them into
 * transactions, and a coroutine at the far end of the stream collects those for the assertions.
 * The threads share the current stream, the receiver and the collected list under one mutex, and a
 * test redirects payments by swapping the first two under it. Results arrive asynchronously, so
 * tests wait for a state to appear and show that nothing more happens by sleeping over many polls.
 * Timing has to be set before the payer starts, and teardown stops the payer before its streams
 * and the ledger go away.
 */
#include "base/eventually_test.h"
#include "relay/payment.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "chain/signature/signature.h"
#include "client/account.h"
#include "client/wallet.h"
#include "relay/common.h"
#include "relay/testutil_test.h"
#include "testing/localnet/rpc_server.h"

namespace karvel::relay {
namespace {

using namespace std::chrono_literals;
using chain::transaction::Transaction;
using client::Wallet;

constexpr uint64_t kMiB = 1048576;
// Equal to the default unpaidBytes of both PayerTiming and PaymentCheckTiming, so amounts built
// from it sit exactly on the threshold.
constexpr uint64_t k32MiB = 33554432;

// Dereferences the parse result unchecked, so it is meant for literals known to parse. One token
// is 100000000 units: "0.1" gives 10000000.
Fixed64 Tokens(std::string_view t) { return *chain::common::StringToFixed64(t); }

// A payload that does not unpack fails the test here; one of another type comes back as an empty
// Tricklet without a failure of its own, and shows up when the caller compares amount or id.
chain::pb::Tricklet PayloadOf(const Transaction& tx) {
  auto p = chain::signature::Unpack(tx.Msg().unsigned_tx().payload());
  EXPECT_TRUE(p);
  if (!p || !std::holds_alternative<chain::pb::Tricklet>(*p)) return {};
  return std::get<chain::pb::Tricklet>(*p);
}

// Keeps the log lines of one test.
class LogLines {
 public:
  // The sink captures this and is called from whichever thread logs, hence the mutex and the reset
  // in the destructor, without which a later log line would reach a destroyed object.
  LogLines() {
    log::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int Count(std::string_view part) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- pricing ----

TEST(PaymentPricing, BytesAtAPricePerMiB) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // First case: 33554433 × 10000000 / 1048576 is 320000009.54, so rounding would give 320000010.
  // The 2^40 case has a product of about 1.1e20, past 64 bits, while its quotient fits. For
  // negative prices the direction of truncation matters: 1048575 bytes at -1 is -0.999999, which
  // becomes 0, where a floor would give -1. The last case saturates at the lower end instead of
  // the upper.
  struct Case {
    uint64_t bytes;
    int64_t price;
    int64_t want;
  } cases[] = {
      {33554433, 10000000, 320000009},                  // truncated, not rounded
      {k32MiB, 10000000, 320000000},                    //
      {1, 1000000, 0},                                  // less than a unit
      {uint64_t(1) << 40, 100000000, 104857600000000},   // the product needs more than 64 bits
      {std::numeric_limits<uint64_t>::max(), max, max},  // saturates
      {3 * kMiB, -1, -3},                               // towards zero
      {kMiB - 1, -1, 0},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PriceBytes(c.bytes, Fixed64(c.price)).GetData(), c.want) << c.bytes << " at " << c.price;
  }
  EXPECT_EQ(AddAmounts(Fixed64(max), Fixed64(1)).GetData(), max);
  EXPECT_EQ(AddAmounts(Fixed64(2), Fixed64(3)).GetData(), 5);

  // A tenth of 320000009 is 32000000.9, truncated to 32000000, well above the minimum of 1000
  // units. A ratio of 0 yields 0 and is lifted to the minimum; ten times the largest amount
  // saturates.
  EXPECT_EQ(ComputeTrickletFee(Fixed64(320000009), 0.1, Tokens("0.00001")), Fixed64(32000000));
  EXPECT_EQ(ComputeTrickletFee(Fixed64(320000009), 0, Tokens("0.00001")), Tokens("0.00001"));
  EXPECT_EQ(ComputeTrickletFee(Fixed64(max), 10, Fixed64(0)).GetData(), max);
}

// ---- payer ----

// A payer on an exit's endpoint, paying through one local ledger's wallets into loopback streams
// whose far ends collect the transactions.
class Payer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = localnet::LocalNet::Start(1);
    ASSERT_TRUE(n) << n.error().Message();
    net = std::move(*n);
    net->ledger()->SetHeight(1000);
    payerWallet = MakeWallet(41);
    relayWallet = MakeWallet(42);
    otherRelayWallet = MakeWallet(43);
    net->ledger()->SetBalance(payerWallet->Address(), "1000000");
    exit = std::make_unique<Common>(rt.GetExecutor(), *chain::vault::NewAccount(), pb::ENCRYPTION_NONE, false);
    // The first price applies to entry-to-exit bytes (e2x), the second to exit-to-entry bytes
    // (x2e). The expected amounts below rest on this: 40 MiB of e2x cost 4 tokens, 10 MiB of x2e
    // cost 2.
    exit->SetPrice({Tokens("0.1"), Tokens("0.2")});
    timing.poll = 10ms;
    timing.interval = 1h;  // only the unpaid bytes make a payment, unless a test says otherwise
    timing.retryPause = 200ms;
    receiver = relayWallet->Address();
    stream = NewStream();
  }

  // The order matters. Closing the exit ends the payer tasks, which may still be writing, so they
  // are awaited before the streams close. Closing the streams is what makes the collectors' reads
  // fail and lets readers.Wait() return. The ledger goes last because the wallets talk to it until
  // then.
  void TearDown() override {
    if (exit) {
      Run(exit->Close());
      Run(payers.Wait());
    }
    for (auto& c : conns) c->Close();
    Run(readers.Wait());
    net->Close();
  }

  // The seed is 32 copies of fill, so a given number yields the same account in each run and
  // different numbers yield different wallets.
  std::shared_ptr<Wallet> MakeWallet(uint8_t fill) {
    auto acct = client::NewAccount(Bytes(32, fill));
    EXPECT_TRUE(acct);
    client::WalletConfig c;
    c.SeedRPCServerAddr = client::NewStringArray(net->seed(0).URL());
    auto w = client::NewWallet(*acct, &c);
    EXPECT_TRUE(w);
    return *w;
  }

  // A loopback stream whose far end collects every payment written on it.
  std::shared_ptr<Conn> NewStream() {
    auto pair = Run(testutil::MakeTcpPair());
    // Both ends are kept so that TearDown can close them; otherwise a collector could wait for a
    // message forever.
    conns.push_back(pair.dialer);
    conns.push_back(pair.acceptor);
    readers.Spawn(rt.GetExecutor(), Collect(pair.acceptor));
    return pair.dialer;
  }

  awaitable<void> Collect(std::shared_ptr<Conn> c) {
    for (;;) {
      // A failed read is the one way out of this loop, whether the stream was closed or the frame
      // could not be read.
      auto msg = co_await ReadVarBytes(*c, MaxPaymentMsgSize);
      if (!msg) co_return;
      Transaction tx;
      EXPECT_TRUE(tx.Unmarshal(chain::common::ToString(*msg)));
      // Locked after the await, not across it: a suspended coroutine may resume on another runtime
      // thread, and a std::mutex must be released by the thread that took it.
      std::lock_guard lk(mu);
      received.push_back(std::move(tx));
    }
  }

  // The defaults give a fixed fee, which leaves minFee and ratio unused; passing an empty fee
  // brings those two into play. timing is copied at the call, so a test that changes it must do so
  // first.
  void StartPayer(std::string fee = "0.01", std::string minFee = "", double ratio = 0) {
    PaymentCounters k{&e2x, &x2e, &e2xPaid, &x2ePaid};
    // Reads both fields under the lock at each call, so a test that swaps stream and receiver
    // together never lets the payer see one without the other.
    auto getter = [this]() -> awaitable<Result<PaymentTarget>> {
      std::lock_guard lk(mu);
      co_return PaymentTarget{stream, receiver};
    };
    // Channels come from payerWallet directly, so no multi-client is needed behind the exit.
    auto maker = [this](const std::string& r, const std::string& f, uint32_t d) {
      return payerWallet->NewTricklet(r, f, d);
    };
    payers.Spawn(rt.GetExecutor(), startPayment(*exit, k, fee, minFee, ratio, getter, timing, maker));
  }

  std::size_t Received() {
    std::lock_guard lk(mu);
    return received.size();
  }
  // Returns a copy because a collector may append meanwhile and reallocate the vector, which would
  // leave a reference dangling.
  Transaction Tx(std::size_t i) {
    std::lock_guard lk(mu);
    return received.at(i);
  }
  // Holds for n or more. Tests that need exactly n follow it with ExpectNoMore.
  bool WaitFor(std::size_t n) {
    return Eventually([&] { return Received() >= n; });
  }
  // No payment beyond n within a while (many polls).
  void ExpectNoMore(std::size_t n) {
    // About thirty polls at the fixture's 10 ms.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Received(), n);
  }

  template <typename T>
  T Run(awaitable<T> a) {
    return rt.RunBlocking(std::move(a));
  }

  // Declared first and so destroyed last, after the wallets, connections and task groups that use
  // its executor.
  Runtime rt{4};
  std::unique_ptr<localnet::LocalNet> net;
  std::shared_ptr<Wallet> payerWallet, relayWallet, otherRelayWallet;
  std::unique_ptr<Common> exit;
  PayerTiming timing;
  // PaymentCounters points straight at these, so they have to outlive the payer tasks. Tests write
  // the first two and merely read the paid ones.
  std::atomic<uint64_t> e2x{0}, x2e{0}, e2xPaid{0}, x2ePaid{0};
  std::mutex mu;  // stream, receiver, received
  std::shared_ptr<Conn> stream;
  std::string receiver;
  std::vector<Transaction> received;
  std::vector<std::shared_ptr<Conn>> conns;
  TaskGroup payers, readers;
};

TEST_F(Payer, PaysUnpaidBytesAtTheRelaysPricesWithAFeeComputedOnce) {
  // The empty fee makes the payer compute one from the minimum and the ratio.
  StartPayer("", "0.00001", 0.1);
  // One byte past the threshold; exactly 32 MiB would not be paid.
  e2x = k32MiB + 1;
  ASSERT_TRUE(WaitFor(1));
  auto first = Tx(0);
  auto p = PayloadOf(first);
  EXPECT_EQ(p.amount(), 320000009);  // 3.20000009
  EXPECT_EQ(first.Msg().unsigned_tx().fee(), 32000000);  // 0.32
  EXPECT_EQ(p.recipient(), chain::common::ToString(relayWallet->ProgramHash().Span()));
  // The payment can reach the far end before the payer has recorded the bytes as paid, so the
  // counter is waited for. It also settles the first payment before more traffic is added.
  EXPECT_TRUE(Eventually([&] { return e2xPaid == k32MiB + 1; }));
  EXPECT_EQ(x2ePaid, 0u);

  // A later, larger payment keeps the fee of the first.
  x2e = 100 * kMiB;
  ASSERT_TRUE(WaitFor(2));
  auto second = Tx(1);
  // Amounts are running totals: 100 MiB at 0.2 add 20 tokens to the 3.20000009 already in the
  // channel, and the unchanged id shows that it is the same channel.
  EXPECT_EQ(PayloadOf(second).amount(), int64_t(320000009) + 2000000000);
  EXPECT_EQ(PayloadOf(second).id(), p.id());
  // A tenth of the second increment would be 200000000, so this value can only be the fee kept
  // from the first payment.
  EXPECT_EQ(second.Msg().unsigned_tx().fee(), 32000000);
  EXPECT_TRUE(Eventually([&] { return x2ePaid == 100 * kMiB; }));
}

TEST_F(Payer, AFixedFeeGoesWithEveryPayment) {
  StartPayer("0.05");
  e2x = 40 * kMiB;
  ASSERT_TRUE(WaitFor(1));
  e2x = 200 * kMiB;
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(PayloadOf(Tx(0)).amount(), 400000000);
  // The total for all 200 MiB, 20 tokens, and not the 16 that the added 160 MiB cost.
  EXPECT_EQ(PayloadOf(Tx(1)).amount(), 2000000000);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(Tx(i).Msg().unsigned_tx().fee(), 5000000);
}

TEST_F(Payer, PaysOnlyPastThirtyTwoMiBWithinTheInterval) {
  StartPayer();
  // The threshold applies to both directions together: 22 MiB and 10 MiB make exactly 32 MiB,
  // which is not yet more than the limit. The single byte added below tips it.
  e2x = k32MiB - 10 * kMiB;
  x2e = 10 * kMiB;
  ExpectNoMore(0);
  e2x += 1;
  ASSERT_TRUE(WaitFor(1));
  // Each direction is priced on its own and then summed: 220000009 for 22 MiB and one byte at 0.1,
  // plus 200000000 for 10 MiB at 0.2.
  EXPECT_EQ(PayloadOf(Tx(0)).amount(), PriceBytes(22 * kMiB + 1, Tokens("0.1")).GetData() + 200000000);
}

TEST_F(Payer, TheIntervalPaysSmallerAmountsButPricesOfZeroNeverPay) {
  timing.interval = 50ms;
  exit->SetPrice({});
  StartPayer();
  e2x = 500 * kMiB;
  x2e = 500 * kMiB;
  ExpectNoMore(0);
  // A zero amount leaves the bytes unpaid instead of marking them as settled, so they are charged
  // once a price is set.
  EXPECT_EQ(e2xPaid + x2ePaid, 0u);
  exit->SetPrice({Tokens("0.1"), Tokens("0.1")});
  e2x = 501 * kMiB;
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(PayloadOf(Tx(0)).amount(), 10010000000);  // 1001 MiB at 0.1
}

TEST_F(Payer, ANewReceiverGetsANewChannelForTrafficSinceTheLastPayment) {
  StartPayer();
  e2x = 40 * kMiB;
  ASSERT_TRUE(WaitFor(1));
  // The 40 MiB must be recorded as paid before the receiver changes, or they could still count as
  // unpaid traffic for the new channel.
  ASSERT_TRUE(Eventually([&] { return e2xPaid == 40 * kMiB; }));
  {
    // Created before mu is taken, because NewStream waits on the runtime and the collectors and
    // the getter running there take mu too.
    auto next = NewStream();
    std::lock_guard lk(mu);
    stream = next;
    receiver = otherRelayWallet->Address();
  }
  x2e = 50 * kMiB;
  ASSERT_TRUE(WaitFor(2));
  auto a = PayloadOf(Tx(0)), b = PayloadOf(Tx(1));
  EXPECT_EQ(b.recipient(), chain::common::ToString(otherRelayWallet->ProgramHash().Span()));
  EXPECT_NE(b.id(), a.id());
  // A reused channel would have carried 14 tokens here; the new one starts from zero and holds 10.
  EXPECT_EQ(b.amount(), 1000000000);  // 50 MiB at 0.2: only the new traffic
}

TEST_F(Payer, AnIncrementThatFailsTwiceIsSentOnceOnTheThirdTry) {
  LogLines logs;
  localnet::Fault down;
  down.errorCode = -45001;
  down.errorMessage = "height unavailable";
  down.times = 2;
  net->seed(0).SetFault("getlatestblockheight", down);  // no channel yet: the increment fails
  StartPayer();
  // Taken before the traffic appears, so the elapsed time covers both pauses between the three
  // tries, at least 400 ms.
  auto start = std::chrono::steady_clock::now();
  e2x = 40 * kMiB;
  ASSERT_TRUE(WaitFor(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * timing.retryPause);
  ExpectNoMore(1);
  // Two failed requests and the one that succeeded. Once the channel exists, the later polls do
  // not ask again.
  EXPECT_EQ(net->seed(0).Requests("getlatestblockheight"), 3);
  EXPECT_EQ(PayloadOf(Tx(0)).amount(), 400000000);
  // Tries within one increment are not failed payments: the error line would appear only after the
  // third had failed too.
  EXPECT_EQ(logs.Count("Send tricklet err"), 0);
}

// A payment that could not be written is made again on the next stream; the channel carries the
// amount once, not once per try.
TEST_F(Payer, AFailedPaymentIsRetriedOnAFreshStream) {
  LogLines logs;
  auto dead = NewStream();
  // With its near end closed, writes on this stream fail while adding to the channel still works,
  // which is the state in which an amount could be added twice.
  dead->Close();
  {
    std::lock_guard lk(mu);
    stream = dead;
  }
  StartPayer();
  e2x = 40 * kMiB;
  // Two failures mean that at least one retry has already run with the amount in the channel.
  // Adding it again per try would make the total below too large.
  ASSERT_TRUE(Eventually([&] { return logs.Count("Send tricklet err") >= 2; }));
  EXPECT_EQ(e2xPaid, 0u);
  x2e = 10 * kMiB;  // traffic while the payments fail
  auto good = NewStream();
  {
    std::lock_guard lk(mu);
    stream = good;
  }
  ASSERT_TRUE(WaitFor(1));
  // 4 tokens for the traffic before the failures and 2 for the traffic during them, in a single
  // transaction.
  EXPECT_EQ(PayloadOf(Tx(0)).amount(), 400000000 + 200000000);
  EXPECT_TRUE(Eventually([&] { return e2xPaid == 40 * kMiB && x2ePaid == 10 * kMiB; }));
  // And a resend without new traffic carries the same total.
  {
    std::lock_guard lk(mu);
    stream = dead;
  }
  e2x += 40 * kMiB;
  // Waiting for one more failure than now makes sure that the payer has tried the dead stream with
  // the new bytes before the good one returns.
  auto failures = logs.Count("Send tricklet err");
  ASSERT_TRUE(Eventually([&] { return logs.Count("Send tricklet err") > failures; }));
  {
    std::lock_guard lk(mu);
    stream = good;
  }
  ASSERT_TRUE(WaitFor(2));
  // 6 tokens from before plus 4 for the new 40 MiB, despite the failed tries.
  EXPECT_EQ(PayloadOf(Tx(1)).amount(), 1000000000);
  ExpectNoMore(2);
}

TEST_F(Payer, PricesAreReadForEveryPayment) {
  StartPayer();
  e2x = 40 * kMiB;
  ASSERT_TRUE(WaitFor(1));
  exit->SetPrice({Tokens("1"), Tokens("2")});
  e2x = 80 * kMiB;
  ASSERT_TRUE(WaitFor(2));
  // Bytes already paid keep their old price: 4 tokens for the first 40 MiB, then 40 tokens for the
  // next 40 MiB at 1 per MiB.
  EXPECT_EQ(PayloadOf(Tx(1)).amount(), int64_t(400000000) + 4000000000);
}

TEST_F(Payer, AnEqualAmountForNewTrafficIsPaid) {
  StartPayer();
  e2x = 40 * kMiB;
  ASSERT_TRUE(WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return e2xPaid == 40 * kMiB; }));
  // Equal increments must not be taken for a retry of an amount already in the channel; that would
  // leave the total at 400000000.
  e2x = 80 * kMiB;  // the same amount again
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(PayloadOf(Tx(1)).amount(), 800000000);
}

TEST_F(Payer, EndsWhenTheExitClosesOrTheMinimumFeeDoesNotParse) {
  LogLines logs;
  // Without a fixed fee the minimum has to parse, so this payer ends by itself, before paying for
  // the waiting traffic.
  StartPayer("", "not an amount", 0.1);
  e2x = 40 * kMiB;
  ASSERT_TRUE(Eventually([&] { return payers.Size() == 0; }));
  EXPECT_EQ(logs.Count("minTrickletFee to Fixed64 err: "), 1);
  EXPECT_EQ(Received(), 0u);
  // With a fixed fee the empty minimum does not matter, so this one runs until the exit closes.
  StartPayer();
  Run(exit->Close());
  ASSERT_TRUE(Eventually([&] { return payers.Size() == 0; }));
}

TEST_F(Payer, SendTrickletWritesOneFramedPaymentOrNamesTheLastError) {
  auto t = payerWallet->NewTricklet(relayWallet->Address(), "0.01", kTrickletDuration);
  ASSERT_TRUE(t);
  auto st = Run(sendTricklet(**t, *stream, Tokens("0.5"), "", 10ms));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(PayloadOf(Tx(0)).amount(), 50000000);
  // The fee text fails in all three tries, so nothing is written, and the far end still holds one
  // payment.
  auto bad = Run(sendTricklet(**t, *stream, Tokens("0.5"), "not a fee", 10ms));
  ASSERT_FALSE(bad);
  // rfind with position 0 matches at the start only, making this a prefix test; the text after it
  // comes from the last try.
  EXPECT_EQ(bad.error().Message().rfind("send tricklet tx failed: ", 0), 0u) << bad.error().Message();
  ExpectNoMore(1);
}

// ---- payment stream ----

TEST(PaymentStream, OpensWithItsMetadataOrClosesTheSession) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto pair = co_await testutil::MakeTcpPair();
    bool closed = false;
    PaymentSession s{[&]() -> awaitable<Result<std::shared_ptr<Conn>>> { co_return pair.dialer; },
                     [&] { closed = true; }};
    auto st = co_await openPaymentStream(s);
    // CO_ASSERT because gtest's ASSERT macros contain a plain return, which a coroutine does not
    // allow.
    CO_ASSERT(st);
    Bytes got(6);
    auto r = co_await pair.acceptor->Read(asio::buffer(got));
    CO_ASSERT(r && *r == 6);
    // Pins the exact bytes on the wire, so a change to the framing or to the metadata encoding
    // fails here.
    EXPECT_EQ(testutil::ToHex(got), "020000001801");
    EXPECT_FALSE(closed);

    // A stream that cannot be opened closes the session, and the opener's error comes back
    // unchanged.
    PaymentSession failing{[]() -> awaitable<Result<std::shared_ptr<Conn>>> { co_return Fail("session gone"); },
                           [&] { closed = true; }};
    auto f = co_await openPaymentStream(failing);
    CO_ASSERT(!f);
    EXPECT_EQ(f.error().Message(), "session gone");
    EXPECT_TRUE(closed);
    pair.dialer->Close();
    pair.acceptor->Close();
  }());
}

// ---- receiving side ----

TEST(PaymentCheck, SessionCostAndTheTwoDecisions) {
  std::array<uint64_t, 256> in{}, out{};
  in[0] = 10 * kMiB;
  out[0] = 5 * kMiB;
  in[1] = 3 * kMiB;  // its price does not parse
  out[7] = kMiB;     // no price given
  auto t = SessionCost(in, out, {"0.1,0.2", "zero"});
  // Service 0 alone has usable prices: 10 MiB at 0.1 and 5 MiB at 0.2, one token each. The bytes
  // of services 1 and 7 cost nothing here but still count in the 19 MiB.
  EXPECT_EQ(t.cost, Tokens("2"));
  EXPECT_EQ(t.bytes, 19 * kMiB);

  PaymentCheckTiming timing;
  SessionTotals delayed{Tokens("10"), 100 * kMiB};
  // Both limits are inclusive: exactly 32 MiB unpaid after exactly 60 s still keeps up, while one
  // byte or one second more does not. In the last case bytesPaid exceeds the delayed bytes, which
  // is normal since those are older; a bare unsigned subtraction would wrap to a huge unpaid
  // count.
  struct Keep {
    const char* claimed;
    uint64_t bytesPaid;
    std::chrono::seconds since;
    bool want;
  } keeps[] = {
      {"10", 0, 3600s, true},                // covers the cost
      {"9", 100 * kMiB - k32MiB, 60s, true},  // recent, at most 32 MiB unpaid
      {"9", 100 * kMiB - k32MiB - 1, 60s, false},
      {"9", 100 * kMiB - k32MiB, 61s, false},
      {"0", 200 * kMiB, 1s, true},
  };
  for (const auto& k : keeps) {
    EXPECT_EQ(PaymentKeepsUp(Tokens(k.claimed), delayed, k.bytesPaid, k.since, timing), k.want)
        << k.claimed << " " << k.bytesPaid << " " << k.since.count();
  }
  // The price of one MiB is the delayed cost over the delayed bytes. With 10 tokens for 4 MiB it
  // is 2.5, so a claimed 8 is short by 2 and tolerated, while 7 is short by 3 and cut off. With
  // 100 MiB it is 0.1, and the 0.9 limit decides: exactly 9 passes, one unit less does not.
  struct Behind {
    SessionTotals delayed;
    const char* claimed;
    bool want;
  } behinds[] = {
      {{Tokens("10"), 100 * kMiB}, "9", false},                         // 0.9 of the cost
      {{Tokens("10"), 100 * kMiB}, "8.99999999", true},
      {{Tokens("10"), 4 * kMiB}, "8", false},                           // short by less than 1 MiB's price
      {{Tokens("10"), 4 * kMiB}, "7", true},
      {{Tokens("0.00000001"), 1}, "0", false},
  };
  for (const auto& b : behinds) EXPECT_EQ(PaymentFellBehind(Tokens(b.claimed), b.delayed), b.want) << b.claimed;
}

// An exit's payer pays over a loopback payment stream into a relay's checker with a real claimer;
// the claimed total matches the bytes at the relay's prices and reaches the ledger. Then the exit
// stops paying while traffic goes on, and the checker cuts the session off.
class PaymentEndToEnd : public Payer {};

TEST_F(PaymentEndToEnd, TheRelayClaimsWhatTheBytesCostAndCutsOffAnExitThatStops) {
  LogLines logs;
  // Each round below adds just 10 MiB, under the byte threshold, so it is the short interval that
  // triggers the payments.
  timing.interval = 50ms;
  auto claimer = Run(relayWallet->NewTrickletClaimer(relayWallet->Address(), 3600000, 10000, "0"));
  ASSERT_TRUE(claimer) << claimer.error().Message();
  const std::vector<std::string> prices{"0.1,0.2"};
  // Prices the same counters the payer works from, standing in for a relay's own count. It holds
  // prices by reference, so that vector must outlive the checker.
  auto totals = [this, &prices] {
    std::array<uint64_t, 256> in{}, out{};
    in[0] = e2x;
    out[0] = x2e;
    return SessionCost(in, out, prices);
  };
  std::atomic<bool> sessionClosed{false};
  PaymentCheckTiming ct;
  ct.sample = 20ms;
  ct.delay = 100ms;
  ct.poll = 10ms;
  ct.interval = 2s;
  ct.grace = 1s;
  ct.claimPause = 100ms;
  auto checker = std::make_shared<PaymentChecker>(*claimer, totals, [&] { sessionClosed = true; }, ct);
  checker->Start(rt.GetExecutor(), true);

  auto pair = Run(testutil::MakeTcpPair());
  conns.push_back(pair.dialer);
  conns.push_back(pair.acceptor);
  std::atomic<bool> handlerDone{false};
  // The connection, checker and flag are passed as parameters, not captured: parameters are copied
  // into the coroutine frame, whereas the lambda object is gone at the end of this statement.
  readers.Spawn(rt.GetExecutor(), [](std::shared_ptr<Conn> c, std::shared_ptr<PaymentChecker> ch,
                                     std::atomic<bool>* done) -> awaitable<void> {
    // The payment handler expects the metadata to have been read already; left in the stream, it
    // would be taken for the first payment.
    auto md = co_await readStreamMetadata(*c);
    EXPECT_TRUE(md && md->is_payment());
    auto st = co_await ch->handlePaymentStream(*c);
    EXPECT_FALSE(st);
    *done = true;
  }(pair.acceptor, checker, &handlerDone));
  PaymentSession session{[&]() -> awaitable<Result<std::shared_ptr<Conn>>> { co_return pair.dialer; }, [] {}};
  auto opened = Run(openPaymentStream(session));
  ASSERT_TRUE(opened);
  {
    std::lock_guard lk(mu);
    // Swapped in before the payer starts, so that no payment goes to the stream made in SetUp.
    stream = *opened;
  }
  StartPayer();
  for (int i = 1; i <= 4; ++i) {
    e2x = i * 8 * kMiB;
    x2e = i * 2 * kMiB;
    // Each round costs 0.8 + 0.4 tokens. Whole MiBs leave nothing to truncate, so the total is the
    // same even if a poll falls between the two counter updates and splits the round over two
    // payments.
    auto want = Fixed64(int64_t(i) * (80000000 + 40000000));
    ASSERT_TRUE(Eventually([&] { return checker->LastClaimed() == want; })) << i;
    EXPECT_EQ((*claimer)->Amount().ToFixed64(), want);
    EXPECT_TRUE(Eventually([&] { return checker->BytesPaid() == uint64_t(i) * 10 * kMiB; }));
  }
  EXPECT_FALSE(sessionClosed);
  EXPECT_EQ(logs.Count("could't claim tricklet"), 0);

  // The exit stops paying; the relay carries on counting.
  Run(exit->Close());
  Run(payers.Wait());
  // 50 MiB unpaid exceed the 32 MiB limit as soon as the delayed totals show them, so the grace
  // period starts without waiting for the interval. After it, 4.8 claimed is below 0.9 of the 14.8
  // due, and the shortfall of 10 is far above the price of one MiB.
  x2e += 50 * kMiB;
  ASSERT_TRUE(Eventually([&] { return sessionClosed.load(); }));
  EXPECT_TRUE(checker->IsClosed());
  EXPECT_EQ(logs.Count("Not enough payment. Since last payment: "), 1);
  EXPECT_EQ(logs.Count("Last claimed: 4.80000000, expected: 14.80000000"), 1);

  // Closing the session flushes the claimed total to the chain.
  Run(checker->Close());
  // The balance may be checked only after the claimer has finished, since its last flush is what
  // brings the total to the ledger.
  Run((*claimer)->Wait());
  pair.dialer->Close();
  ASSERT_TRUE(Eventually([&] { return handlerDone.load(); }));
  EXPECT_EQ(net->ledger()->Balance(relayWallet->Address()), "4.80000000");
}

TEST(PaymentCheck, TrickletClaimRefusesWhatIsNoPayment) {
  Runtime rt(2);
  auto n = localnet::LocalNet::Start(1);
  ASSERT_TRUE(n);
  auto acct = client::NewAccount(Bytes(32, 51));
  client::WalletConfig wc;
  wc.SeedRPCServerAddr = client::NewStringArray((*n)->seed(0).URL());
  auto w = *client::NewWallet(*acct, &wc);
  auto claimer = rt.RunBlocking(w->NewTrickletClaimer(w->Address(), 3600000, 0, "0"));
  ASSERT_TRUE(claimer);
  auto checker = std::make_shared<PaymentChecker>(
      *claimer, [] { return SessionTotals{}; }, [] {});
  // Carries a program but no unsigned transaction. A wholly empty message would marshal to zero
  // bytes and run into the "empty txn bytes" case instead.
  Transaction bodyless;
  bodyless.Msg().add_programs()->set_code("\x01");
  const std::string noBody = bodyless.Marshal().value();
  struct Case {
    Bytes data;
    std::string want;
  } cases[] = {
      {{}, "empty txn bytes"},
      {testutil::Hex("ffffffff"), "couldn't unmarshal payment stream data: "},
      {Bytes(noBody.begin(), noBody.end()), "nil txn body"},
  };
  for (const auto& c : cases) {
    auto r = rt.RunBlocking(checker->trickletClaim(c.data));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
  }
  // These payloads are turned down before they reach the claimer, so it stays open for later
  // payments.
  EXPECT_FALSE((*claimer)->IsClosed());
  rt.RunBlocking(checker->Close());
  rt.RunBlocking((*claimer)->Wait());
  (*n)->Close();
}

// A payment the claimer refuses closes it; the stream handler gives up and the session is cut off.
TEST_F(Payer, AClosedClaimerEndsThePaymentStreamAndTheSession) {
  LogLines logs;
  auto claimer = Run(relayWallet->NewTrickletClaimer(relayWallet->Address(), 3600000, 0, "0"));
  ASSERT_TRUE(claimer);
  std::atomic<int> sessionCloses{0};
  PaymentCheckTiming ct;
  ct.claimPause = 10ms;
  auto checker = std::make_shared<PaymentChecker>(
      *claimer, [] { return SessionTotals{Tokens("1"), kMiB}; }, [&] { ++sessionCloses; }, ct);
  // The payment check is off, so the session can only be closed by the watch on the claimer's
  // errors.
  checker->Start(rt.GetExecutor(), false);
  auto pair = Run(testutil::MakeTcpPair());
  conns.push_back(pair.dialer);
  conns.push_back(pair.acceptor);
  // Paid to another relay.
  auto t = payerWallet->NewTricklet(otherRelayWallet->Address(), "0.01", kTrickletDuration);
  ASSERT_TRUE(t);
  // No metadata goes first, because the handler is called directly and expects it to be consumed
  // already.
  ASSERT_TRUE(Run(sendTricklet(**t, *pair.dialer, Tokens("1"), "")));
  auto st = Run(checker->handlePaymentStream(*pair.acceptor));
  ASSERT_FALSE(st);
  // One line per try, kClaimTries in all, before the handler gives up on the payment.
  EXPECT_EQ(logs.Count("could't claim tricklet: "), 3);
  EXPECT_EQ(logs.Count("trickletclaimer closed: "), 1);
  EXPECT_TRUE(Eventually([&] { return sessionCloses == 1; }));
  EXPECT_TRUE(checker->IsClosed());
  EXPECT_EQ(checker->LastClaimed(), Fixed64(0));
  Run(checker->Close());
  Run((*claimer)->Wait());
  // Closing the checker after a cut-off does not call closeSession a second time.
  EXPECT_EQ(sessionCloses, 1);
}

// ---- subscription queue ----

struct FakeSubscriber {
  // Stands in for a chain writer and records what the worker asks of it. failFirst counts
  // subscribe calls over all requests, not per request. The callbacks capture this, so it has to
  // be declared before the queue that uses it.
  std::mutex mu;
  int failFirst = 0;
  int nonceFailures = 0;
  std::vector<client::TransactionConfig> calls;
  std::vector<bool> nonceTxPool;

  SubscribeClient Client() {
    SubscribeClient s;
    s.getNonce = [this](Context, bool txPool) -> awaitable<Result<int64_t>> {
      std::lock_guard lk(mu);
      nonceTxPool.push_back(txPool);
      if (nonceFailures > 0) {
        --nonceFailures;
        co_return Fail("no nonce");
      }
      co_return 17;
    };
    s.subscribe = [this](std::string, std::string, uint32_t, std::string,
                         client::TransactionConfig c) -> awaitable<Result<std::string>> {
      std::lock_guard lk(mu);
      calls.push_back(c);
      // The current call is already in the list, so failFirst = 4 refuses calls one to four.
      if (int(calls.size()) <= failFirst) co_return Fail("refused");
      co_return std::string("abcd");
    };
    return s;
  }
  std::size_t Calls() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

subscribeData Request(FakeSubscriber& f, std::string topic, bool replace = false) {
  subscribeData d;
  d.client = f.Client();
  d.identifier = "id";
  d.topic = std::move(topic);
  d.duration = 100;
  d.meta = "meta";
  d.replaceTxPool = replace;
  return d;
}

TEST(SubscribeQueue, HoldsAtMost1024Requests) {
  LogLines logs;
  FakeSubscriber f;
  SubscribeQueue q;
  asio::io_context idle;  // the worker does not run yet, so nothing leaves the queue
  for (std::size_t i = 0; i < SubscribeQueue::kCapacity; ++i) ASSERT_TRUE(q.Add(idle.get_executor(), Request(f, "t")));
  EXPECT_FALSE(q.Add(idle.get_executor(), Request(f, "t")));
  EXPECT_EQ(logs.Count("Subscribe queue full, discard request."), 1);
  EXPECT_EQ(q.Pending(), SubscribeQueue::kCapacity);
  // Stop waits for the worker, and both need this context, so Stop is queued here and idle.run()
  // then drives the two to their end.
  asio::co_spawn(idle, q.Stop(), asio::detached);
  idle.run();
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_FALSE(q.Add(idle.get_executor(), Request(f, "t")));
}

TEST(SubscribeQueue, ThreeTriesPerRequestAndAPauseAfterEach) {
  LogLines logs;
  Runtime rt(2);
  FakeSubscriber f;
  f.failFirst = 4;  // the first request fails three times, the second once
  // A failed nonce lookup uses up a try without a subscribe call. The second request thus spends
  // its three tries on the missing nonce, on refused call 4 and on call 5, which succeeds.
  f.nonceFailures = 1;
  SubscribeQueue q(SubscribeQueueTiming{20ms, 1500ms});
  ASSERT_TRUE(q.Add(rt.GetExecutor(), Request(f, "first")));
  ASSERT_TRUE(q.Add(rt.GetExecutor(), Request(f, "second", true)));
  ASSERT_TRUE(Eventually([&] { return f.Calls() == 3; }));
  // Far longer than the 20 ms between tries, so a fourth try or a second request started too early
  // would show up as a fourth call.
  std::this_thread::sleep_for(300ms);  // within the pause after the first request
  EXPECT_EQ(f.Calls(), 3u);
  ASSERT_TRUE(Eventually([&] { return f.Calls() == 5; }));
  {
    std::lock_guard lk(f.mu);
    EXPECT_FALSE(f.calls[0].FixNonce);
    EXPECT_EQ(f.calls[4].Nonce, 17);  // the second's first try found no nonce, the next got it
    EXPECT_TRUE(f.calls[4].FixNonce);
    // One lookup per try of the second request, none for the first, which does not replace; false
    // asks for the nonce without counting the pool.
    EXPECT_EQ(f.nonceTxPool, (std::vector<bool>{false, false, false}));
  }
  EXPECT_EQ(logs.Count("subscribe to topic first error: refused"), 3);
  EXPECT_EQ(logs.Count("get nonce error: no nonce"), 1);
  EXPECT_TRUE(Eventually([&] { return logs.Count("Subscribed to topic second success: abcd") == 1; }));
  // Stop ends the worker in its pause.
  auto t0 = std::chrono::steady_clock::now();
  // The hour-long pause makes the time limit at the end meaningful: Stop can return within it only
  // by interrupting the pause.
  SubscribeQueue slow(SubscribeQueueTiming{20ms, 1h});
  ASSERT_TRUE(slow.Add(rt.GetExecutor(), Request(f, "third")));
  ASSERT_TRUE(Eventually([&] { return f.Calls() == 6; }));
  rt.RunBlocking(slow.Stop());
  rt.RunBlocking(q.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(SubscribeQueue, SubscribesThroughAChainWriter) {
  Runtime rt(2);
  auto n = localnet::LocalNet::Start(1);
  ASSERT_TRUE(n);
  auto& net = **n;
  auto acct = client::NewAccount(Bytes(32, 61));
  client::WalletConfig wc;
  wc.SeedRPCServerAddr = client::NewStringArray(net.seed(0).URL());
  auto w = *client::NewWallet(*acct, &wc);
  net.ledger()->SetBalance(w->Address(), "10");
  net.ledger()->SetNonce(w->Address(), 3, 3);
  SubscribeQueue q(SubscribeQueueTiming{20ms, 1h});
  subscribeData d;
  // Of needs just GetNonceContext and Subscribe, so a plain wallet serves as well as a
  // multi-client. The callbacks share ownership of it.
  d.client = SubscribeClient::Of(w);
  d.identifier = "relay";
  d.topic = "vesk_v1.reverse";
  d.duration = 400;
  d.meta = "abc";
  d.replaceTxPool = true;
  ASSERT_TRUE(q.Add(rt.GetExecutor(), std::move(d)));
  ASSERT_TRUE(Eventually([&] { return !net.ledger()->Subscribers("vesk_v1.reverse").empty(); }));
  auto subs = net.ledger()->Subscribers("vesk_v1.reverse");
  EXPECT_EQ(subs.begin()->second.meta, "abc");
  // One past the 3 set above, so exactly one transaction was made.
  EXPECT_EQ(net.ledger()->Nonce(w->Address()).nonce, 4u);
  // The worker is in its one-hour pause by now or about to enter it; it is stopped before the
  // ledger it writes to closes.
  rt.RunBlocking(q.Stop());
  net.Close();
}

}  // namespace
}  // namespace karvel::relay
