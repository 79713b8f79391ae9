/*
 * Runs payments made over channels from end to end: a sender signs transactions that carry a
 * channel's running total, a claimer checks each one and holds the newest, and the ledger pays out
 * what a submitted total adds. The fixture builds the ledger, two wallets and the claimers, and
 * turns coroutines into blocking calls, so a test reads as a plain sequence. Tests move the block
 * height by hand to reach expiry limits and plant faults on the RPC server to reach failure paths.
 * Results are read back from the ledger's balances, its claimed total per channel and the count of
 * submission requests.
 */
#include "client/tricklet.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.h"
#include "chain/signature/signature.h"
#include "chain/transaction/builders.h"
#include "client/errors.h"
#include "client/wallet.h"
#include "testing/localnet/rpc_server.h"

namespace karvel::client {
namespace {

using namespace std::chrono_literals;
using chain::common::Fixed64;
using chain::transaction::Transaction;
using localnet::Fault;
using localnet::LocalNet;

// The starting block height. A channel opened here with kDuration expires at 1000 + 100 = 1100,
// the number behind most expiry checks below.
constexpr uint32_t kHeight = 1000;
constexpr uint32_t kDuration = 100;

// Gives an empty payload when unpacking fails or the type is another one, so a test goes on to
// fail at its own comparisons instead of reading an absent value.
chain::pb::Tricklet PayloadOf(const Transaction& tx) {
  auto p = chain::signature::Unpack(tx.Msg().unsigned_tx().payload());
  EXPECT_TRUE(p);
  if (!p || !std::holds_alternative<chain::pb::Tricklet>(*p)) return {};
  return std::get<chain::pb::Tricklet>(*p);
}

// A payer and a relay (the payment's recipient) against one local ledger over loopback HTTP.
class Payments : public ::testing::Test {
 protected:
  // The network has to be up before the wallets are made, because MakeWallet reads the seed's URL.
  // The payer gets 10 whole coins, which is 1000000000 units; the relay gets no balance here, so
  // what it holds later came from payments.
  void SetUp() override {
    auto n = LocalNet::Start(1);
    ASSERT_TRUE(n) << n.error().Message();
    net = std::move(*n);
    ledger().SetHeight(kHeight);
    payer = MakeWallet(21);
    relay = MakeWallet(22);
    ledger().SetBalance(payer->Address(), "10");
  }
  void TearDown() override { net->Close(); }

  localnet::Ledger& ledger() { return *net->ledger(); }

  // The seed is the fill byte repeated 32 times, so one fill value gives the same account in each
  // run. Different roles in a test need different values.
  std::shared_ptr<Wallet> MakeWallet(uint8_t fill) {
    auto acct = NewAccount(Bytes(32, fill));
    EXPECT_TRUE(acct);
    WalletConfig c;
    c.SeedRPCServerAddr = NewStringArray(net->seed(0).URL());
    auto w = NewWallet(*acct, &c);
    EXPECT_TRUE(w);
    return *w;
  }

  std::shared_ptr<Tricklet> Sender(const std::string& fee = "0.01") {
    auto t = payer->NewTricklet(relay->Address(), fee, kDuration);
    EXPECT_TRUE(t) << t.error().Message();
    return *t;
  }

  // The default claim interval of one hour keeps the timer out of a test, so submissions come from
  // explicit flushes, channel changes, nearing expiry or closing. Each claimer is also remembered
  // for CloseAll.
  std::shared_ptr<TrickletClaimer> Claimer(const std::string& minFlush, int32_t claimIntervalMs = 3600000,
                                           TrickletClaimerTiming timing = {}, int32_t lingerMs = 10000) {
    auto c = Run(NewTrickletClaimer(relay, relay->Address(), claimIntervalMs, lingerMs, minFlush, nullptr, timing));
    EXPECT_TRUE(c) << c.error().Message();
    claimers.push_back(*c);
    return *c;
  }

  // A payment signed by from, built by hand.
  Transaction Pay(const Wallet& from, const chain::common::Uint160& to, uint64_t id, int64_t amount,
                  uint32_t txnExpiration, uint32_t channelExpiration, int64_t fee = 0) {
    auto tx = chain::transaction::NewTrickletTransaction(from.ProgramHash(), to, id, Fixed64(amount), txnExpiration,
                                                         channelExpiration);
    EXPECT_TRUE(tx);
    // The fee is part of the signed data, so it must be set before signing; set afterwards, it
    // would make the signature invalid.
    tx->Msg().mutable_unsigned_tx()->set_fee(fee);
    EXPECT_TRUE(from.SignTransaction(*tx));
    return *tx;
  }
  // The amount is the channel's running total in units, not an increment, and the transaction and
  // the channel share one expiry.
  Transaction Pay(uint64_t id, int64_t amount, uint32_t expiration = kHeight + kDuration) {
    return Pay(*payer, relay->ProgramHash(), id, amount, expiration, expiration);
  }

  // On failure it gives -1, which can't be mistaken for an expected balance.
  int64_t BalanceUnits(Wallet& w) {
    auto b = Run(w.Balance());
    EXPECT_TRUE(b);
    return b ? b->Int64() : -1;
  }

  // Waits (generously) until pred holds.
  template <typename P>
  bool Eventually(P pred) {
    // At most 2000 waits of 10 ms, about 20 seconds, before the last check decides. A condition
    // that already holds costs no wait.
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  }

  // Blocks the test thread until the coroutine is done, so it must not be called from a coroutine
  // running on rt.
  template <typename T>
  T Run(awaitable<T> a) {
    return rt.RunBlocking(std::move(a));
  }

  // Waiting after Close matters: the claimer may still submit what it holds, and reading the
  // ledger before that ends would race with it.
  void CloseAll() {
    for (auto& c : claimers) {
      c->Close();
      Run(c->Wait());
    }
    claimers.clear();
  }

  // Declared first so that it is destroyed last, after the claimers, wallets and network whose
  // coroutines it runs.
  Runtime rt{2};
  std::unique_ptr<LocalNet> net;
  std::shared_ptr<Wallet> payer, relay;
  std::vector<std::shared_ptr<TrickletClaimer>> claimers;
};

TEST_F(Payments, IncrementsCarryTheRunningTotalOfOneChannel) {
  auto t = Sender();
  EXPECT_EQ(t->Recipient(), relay->Address());
  auto a = Run(t->IncrementAmount("0.1", ""));
  ASSERT_TRUE(a) << a.error().Message();
  auto b = Run(t->IncrementAmount("0.2", "0.05"));
  ASSERT_TRUE(b) << b.error().Message();
  // Amounts add up: 0.1 gives 10000000 units, and 0.2 more gives 30000000, not 20000000. Only the
  // newest transaction is therefore needed to collect everything.
  auto pa = PayloadOf(*a), pb = PayloadOf(*b);
  EXPECT_EQ(pa.id(), pb.id());
  EXPECT_EQ(pa.amount(), 10000000);
  EXPECT_EQ(pb.amount(), 30000000);
  // The second payment keeps the expiry fixed when the channel was opened, 1000 + 100 = 1100.
  for (const auto& p : {pa, pb}) {
    EXPECT_EQ(p.txn_expiration(), kHeight + kDuration);
    EXPECT_EQ(p.tricklet_expiration(), kHeight + kDuration);
    EXPECT_EQ(p.sender(), chain::common::ToString(payer->ProgramHash().Span()));
    EXPECT_EQ(p.recipient(), chain::common::ToString(relay->ProgramHash().Span()));
  }
  EXPECT_EQ(a->Msg().unsigned_tx().nonce(), 0u);
  EXPECT_EQ(a->Msg().unsigned_tx().fee(), 1000000);  // the default fee
  EXPECT_EQ(b->Msg().unsigned_tx().fee(), 5000000);  // the given one
  EXPECT_TRUE(chain::signature::VerifySignableData(*b));
  // A second sender draws its own channel id.
  EXPECT_NE(PayloadOf(*Run(Sender()->IncrementAmount("0.1", ""))).id(), pa.id());
}

// Tests both sides of the limit. At height 1094 six blocks remain and the channel goes on to
// 20000000; at 1095 five remain, so a new id starts again at 10000000 and expires at 1095 + 100 =
// 1195.
TEST_F(Payments, ANewChannelOpensWithinFiveBlocksOfExpiry) {
  auto t = Sender();
  auto first = PayloadOf(*Run(t->IncrementAmount("0.1", "")));
  ledger().SetHeight(kHeight + kDuration - 6);
  auto same = PayloadOf(*Run(t->IncrementAmount("0.1", "")));
  EXPECT_EQ(same.id(), first.id());
  EXPECT_EQ(same.amount(), 20000000);
  EXPECT_EQ(same.txn_expiration(), kHeight + kDuration);
  ledger().SetHeight(kHeight + kDuration - 5);
  auto renewed = PayloadOf(*Run(t->IncrementAmount("0.1", "")));
  EXPECT_NE(renewed.id(), first.id());
  EXPECT_EQ(renewed.amount(), 10000000);
  EXPECT_EQ(renewed.txn_expiration(), kHeight + kDuration - 5 + kDuration);
}

// With no channel yet the height is needed to set an expiry, so the server's error reaches the
// caller. Once a channel exists, the sender goes on with it when the height can't be read.
TEST_F(Payments, AFailedHeightQueryOnlyMattersBeforeTheFirstChannel) {
  Fault down;
  down.errorCode = -45001;
  down.errorMessage = "height unavailable";
  net->seed(0).SetFault("getlatestblockheight", down);
  // Making the sender succeeds even with the fault in place; the error shows up at the first
  // increment.
  auto t = Sender();
  auto none = Run(t->IncrementAmount("0.1", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), -45001);

  net->seed(0).ClearFaults();
  auto first = PayloadOf(*Run(t->IncrementAmount("0.1", "")));
  net->seed(0).SetFault("getlatestblockheight", down);
  auto next = Run(t->IncrementAmount("0.1", ""));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(PayloadOf(*next).id(), first.id());
  EXPECT_EQ(PayloadOf(*next).amount(), 20000000);
}

// A retried increment must not pay twice for the same bytes.
TEST_F(Payments, AFailedIncrementLeavesTheTotalAsItWas) {
  auto t = Sender();
  ASSERT_TRUE(Run(t->IncrementAmount("0.1", "")));
  // Neither failed call may count. With 0.1 paid before, the retry must give 20000000; had the
  // call with the bad fee kept its amount, it would give 30000000.
  EXPECT_FALSE(Run(t->IncrementAmount("0.1", "not a fee")));
  EXPECT_FALSE(Run(t->IncrementAmount("not an amount", "")));
  auto retried = Run(t->IncrementAmount("0.1", ""));
  ASSERT_TRUE(retried);
  EXPECT_EQ(PayloadOf(*retried).amount(), 20000000);
}

TEST_F(Payments, ASenderPaysAClaimerThroughTheLedger) {
  auto t = Sender();
  auto c = Claimer("0");
  int64_t last = 0;
  // Kept to be sent again later, when its total of 10000000 lies below what the channel has
  // already paid out.
  Transaction firstTx;
  for (int i = 0; i < 5; ++i) {
    auto tx = Run(t->IncrementAmount("0.1", ""));
    ASSERT_TRUE(tx) << tx.error().Message();
    if (i == 0) firstTx = *tx;
    auto total = Run(c->Claim(*tx));
    ASSERT_TRUE(total) << total.error().Message();
    EXPECT_GT(total->Int64(), last);
    last = total->Int64();
  }
  EXPECT_EQ(last, 50000000);
  EXPECT_EQ(c->Amount().Int64(), 50000000);

  // One submission collects all five payments, since the newest total of 50000000 covers the
  // earlier ones.
  ASSERT_TRUE(Run(c->Flush()));
  EXPECT_EQ(BalanceUnits(*relay), 50000000);
  ASSERT_TRUE(Run(c->Flush()));  // nothing new: no submission
  EXPECT_EQ(net->seed(0).Requests("sendrawtransaction"), 1);
  // An older payment of the channel, sent again by anyone, moves nothing more.
  EXPECT_FALSE(Run(relay->SendRawTransaction(firstTx)));
  EXPECT_EQ(BalanceUnits(*relay), 50000000);

  // Two more payments, then the sender renews the channel near its expiry: the claimer submits
  // the old channel's newest total and goes on counting on the new one.
  uint64_t oldId = 0;
  for (int i = 0; i < 2; ++i) {
    auto tx = Run(t->IncrementAmount("0.1", ""));
    oldId = PayloadOf(*tx).id();
    ASSERT_TRUE(Run(c->Claim(*tx)));
  }
  // Five blocks before expiry, so the next increment opens a new channel. The old one stands at
  // 70000000, of which 50000000 is already paid; claiming on the new one submits the old total and
  // raises the sum to 70000000 + 10000000 = 80000000.
  ledger().SetHeight(kHeight + kDuration - 5);
  auto renewed = Run(t->IncrementAmount("0.1", ""));
  ASSERT_TRUE(renewed);
  ASSERT_NE(PayloadOf(*renewed).id(), oldId);
  auto total = Run(c->Claim(*renewed));
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(total->Int64(), 80000000);
  // Checked before Close, which shows that the change of channel itself caused the submission.
  EXPECT_EQ(ledger().ChannelClaimed(payer->Address(), oldId), 70000000);

  // Closing submits what is still held.
  c->Close();
  Run(c->Wait());
  EXPECT_EQ(ledger().ChannelClaimed(payer->Address(), PayloadOf(*renewed).id()), 10000000);
  EXPECT_EQ(BalanceUnits(*relay), 80000000);
  // Three submissions, each with the default fee of 0.01.
  EXPECT_EQ(BalanceUnits(*payer), 1000000000 - 80000000 - 3 * 1000000);
}

TEST_F(Payments, ClaimerRefusals) {
  auto stranger = MakeWallet(23);
  auto poor = MakeWallet(24);
  ledger().SetBalance(poor->Address(), "0.05");
  // Signed for 10000000 and then repacked with 90000000, so the signature no longer fits the
  // payload.
  auto forged = Pay(1, 10000000);
  {
    auto p = PayloadOf(forged);
    p.set_amount(90000000);
    auto packed = chain::signature::Pack(chain::pb::TRICKLET_TYPE, p);
    ASSERT_TRUE(packed);
    *forged.Msg().mutable_unsigned_tx()->mutable_payload() = *packed;
  }
  auto transfer = chain::transaction::NewTransferAssetTransaction(payer->ProgramHash(), relay->ProgramHash(), 0,
                                                                  Fixed64(1), Fixed64(0));
  // The transfer carries a valid signature, so its refusal below can only be due to its type.
  ASSERT_TRUE(transfer && payer->SignTransaction(*transfer));

  // One row per claim sequence. The hook in before runs after the leading claims and right ahead
  // of the last one, so a fault planted there hits only that last claim.
  struct Case {
    const char* what;
    std::vector<Transaction> claims;  // all but the last succeed
    std::optional<Error> want;        // none: the last one succeeds too (unless wantPrefix)
    std::string wantPrefix;
    bool closes;
    int64_t lands;  // what the case's channel (its number) holds on the ledger once the claimer closed
    std::function<void()> before = {};
  };
  // The id used in a payment must equal the row's position counted from 1, because the loop reads
  // the ledger by that number. Inserting a row in the middle shifts the ids of all later rows.
  std::vector<Case> cases;
  cases.push_back({"forged", {forged}, std::nullopt, "[VerifyTransaction] ", true, 0});
  cases.push_back({"not a micro-payment", {*transfer}, ErrNotTrickletTx, "", true, 0});
  cases.push_back({"another recipient", {Pay(*payer, stranger->ProgramHash(), 3, 1, 2000, 2000)}, ErrWrongRecipient,
                   "", true, 0});
  // The claimer needs more than three blocks before expiry: at height 1000 a payment expiring at
  // 1003 is refused and one expiring at 1004 is taken.
  cases.push_back({"expires at height + 3", {Pay(4, 1, kHeight + 3)}, ErrExpiredTrickletTx, "", true, 0});
  cases.push_back({"expires at height + 4", {Pay(5, 1, kHeight + 4)}, std::nullopt, "", false, 1});
  // The poor wallet owns 5000000 units. This row asks for 10000000; the next asks for 4000000,
  // which would fit alone, but with its fee of 2000000 comes to 6000000.
  cases.push_back({"underfunded", {Pay(*poor, relay->ProgramHash(), 6, 10000000, 2000, 2000)},
                   ErrInsufficientBalance, "", true, 0});
  cases.push_back({"fee not covered", {Pay(*poor, relay->ProgramHash(), 7, 4000000, 2000, 2000, 2000000)},
                   ErrInsufficientBalance, "", true, 0});
  // A total must rise strictly within a channel. A lower or equal one closes the claimer, yet the
  // 30000000 accepted before it is still submitted.
  cases.push_back({"reordered", {Pay(8, 30000000), Pay(8, 10000000)}, ErrInvalidAmount, "", true, 30000000});
  cases.push_back({"same total again", {Pay(9, 30000000), Pay(9, 30000000)}, ErrInvalidAmount, "", true, 30000000});
  // A failed balance query says nothing against the payment, so the claim fails but the claimer
  // stays open. The fault fires once, leaving later rows untouched.
  cases.push_back({"balance query fails", {Pay(10, 10000000)}, std::nullopt, "balance unavailable", false, 0, [&] {
                     Fault f;
                     f.errorCode = -45001;
                     f.errorMessage = "balance unavailable";
                     f.times = 1;
                     net->seed(0).SetFault("getbalancebyaddr", f);
                   }});
  for (size_t n = 0; n < cases.size(); ++n) {
    auto& tc = cases[n];
    const uint64_t id = n + 1;
    SCOPED_TRACE(tc.what);
    // All rows share one server, so submissions are counted as a difference from this value.
    const int before = net->seed(0).Requests("sendrawtransaction");
    auto c = Claimer("0");
    for (size_t i = 0; i + 1 < tc.claims.size(); ++i) ASSERT_TRUE(Run(c->Claim(tc.claims[i])));
    if (tc.before) tc.before();
    auto r = Run(c->Claim(tc.claims.back()));
    if (!tc.want && tc.wantPrefix.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      if (tc.want) {
        EXPECT_TRUE(r.error().Is(*tc.want)) << r.error().Message();
      }
      if (!tc.wantPrefix.empty()) {
        EXPECT_TRUE(r.error().Message().starts_with(tc.wantPrefix)) << r.error().Message();
      }
    }
    EXPECT_EQ(c->IsClosed(), tc.closes);
    if (tc.closes) {
      // An acceptable payment on an unused channel, which shows that the closed state alone causes
      // this refusal.
      auto again = Run(c->Claim(Pay(100, 1)));
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(ErrTrickletClaimerClosed)) << again.error().Message();
    }
    // Closing submits only what was accepted; refused payments never reach the chain.
    CloseAll();
    EXPECT_EQ(net->seed(0).Requests("sendrawtransaction") - before, tc.lands ? 1 : 0);
    EXPECT_EQ(ledger().ChannelClaimed(payer->Address(), id), tc.lands);
    EXPECT_EQ(ledger().ChannelClaimed(poor->Address(), id), 0);
  }
}

// An old channel's total below the minimum flush amount is still submitted when the sender
// moves to a new channel: the claimed total never counts money that was not submitted.
TEST_F(Payments, AFinishedChannelIsSubmittedHoweverLittleItHolds) {
  // The minimum of 1 is 100000000 units, far above the 10000000 on the first channel. The change
  // to channel 2 submits it anyway, while the 20000000 on channel 2 stays held, so the relay's
  // balance is 10000000 although the claimed total is 30000000.
  auto c = Claimer("1");
  ASSERT_TRUE(Run(c->Claim(Pay(1, 10000000))));
  auto total = Run(c->Claim(Pay(2, 20000000)));
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(total->Int64(), 30000000);
  EXPECT_EQ(ledger().ChannelClaimed(payer->Address(), 1), 10000000);
  EXPECT_EQ(BalanceUnits(*relay), 10000000);
  CloseAll();
}

// Holds 0.5 against a minimum of 1. The interval of 0 and the 20 ms timing let the claim task run
// often, so the absence of requests is due to the minimum; the claimed total still counts the held
// amount.
TEST_F(Payments, BelowTheMinimumNothingIsSubmittedEvenAtClosing) {
  auto c = Claimer("1", 0, {20ms, 20ms});
  ASSERT_TRUE(Run(c->Claim(Pay(1, 50000000))));
  std::this_thread::sleep_for(200ms);  // several rounds of the claim task
  c->Close();
  Run(c->Wait());
  EXPECT_EQ(net->seed(0).Requests("sendrawtransaction"), 0);
  EXPECT_EQ(c->Amount().Int64(), 50000000);
}

TEST_F(Payments, TheClaimTaskSubmitsBeforeExpiry) {
  // The claim interval is long: only the approaching expiry makes the task submit.
  auto c = Claimer("0", 3600000, {20ms, 20ms});
  // Expires at 1010. With ten blocks left the task must hold the payment, and with two left it
  // must submit it without closing the claimer.
  ASSERT_TRUE(Run(c->Claim(Pay(1, 20000000, kHeight + 10))));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(net->seed(0).Requests("sendrawtransaction"), 0);
  ledger().SetHeight(kHeight + 8);  // expiry - 2
  EXPECT_TRUE(Eventually([&] { return ledger().ChannelClaimed(payer->Address(), 1) == 20000000; }));
  EXPECT_FALSE(c->IsClosed());
  CloseAll();
}

TEST_F(Payments, AFailedTaskFlushClosesAndTheLingeringFlushRetries) {
  auto c = Claimer("0", 0, {20ms, 20ms});
  Fault refused;
  refused.errorCode = -45001;
  refused.errorMessage = "try later";
  refused.times = 1;
  // Planted before the claim, because with an interval of 0 the task may submit as soon as a
  // payment is held. It fires once, so the second attempt gets through.
  net->seed(0).SetFault("sendrawtransaction", refused);
  ASSERT_TRUE(Run(c->Claim(Pay(1, 20000000))));
  auto err = Run(c->OnError()->Next());
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(*err), -45001);
  // No call to Close is needed here: the failed flush closes the claimer, and Wait returns after
  // the lingering flush has landed the payment.
  Run(c->Wait());
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(ledger().ChannelClaimed(payer->Address(), 1), 20000000);
  EXPECT_FALSE(Run(c->OnError()->Next()));  // closed once the task ended
  claimers.clear();
}

TEST_F(Payments, WalletClaimerDefaultsToItsOwnAddress) {
  auto c = Run(relay->NewTrickletClaimer("", 1000, 1000, "0"));
  ASSERT_TRUE(c) << c.error().Message();
  // This claimer did not come from the Claimer helper, so it is added by hand for CloseAll to
  // find.
  claimers.push_back(*c);
  EXPECT_EQ((*c)->Recipient(), relay->Address());
  EXPECT_TRUE(Run((*c)->Claim(*Run(Sender()->IncrementAmount("0.1", "")))));
  // Bad addresses and fees are refused when the object is made, before a payment exists.
  EXPECT_FALSE(Run(relay->NewTrickletClaimer("bad address", 1000, 1000, "0")));
  EXPECT_FALSE(payer->NewTricklet("bad address", "0", kDuration));
  EXPECT_FALSE(payer->NewTricklet(relay->Address(), "bad fee", kDuration));
  CloseAll();
}

}  // namespace
}  // namespace karvel::client
