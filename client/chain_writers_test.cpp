/*
 * Runs the chain writers end to end: real wallets sign and submit over HTTP to a local ledger, and
 * the results are read back through chain queries or from the raw transaction the ledger stored.
 * The fixture gives each test a fresh ledger at height 100 with 50 tokens for the payer and none
 * for the peer. Request counters on the node show which calls a writer made, which is how nonce
 * choice and early failures are verified. Writes within a test build on one another, so their
 * order matters.
 */
#include "client/chain_writers.h"

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "chain/common/bytes.h"
#include "chain/signature/signature.h"
#include "client/errors.h"
#include "client/wallet.h"
#include "testing/localnet/rpc_server.h"

namespace karvel::client {
namespace {

using chain::common::HexEncode;
using localnet::LocalNet;

// Wallets of a funded payer and an empty peer against one local ledger, over loopback HTTP.
class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = LocalNet::Start(1);
    ASSERT_TRUE(n) << n.error().Message();
    net = std::move(*n);
    net->ledger()->SetHeight(100);
    payer = MakeWallet(7);
    peer = MakeWallet(8);
    net->ledger()->SetBalance(payer->Address(), "50");
  }
  void TearDown() override { net->Close(); }

  // The key seed is 32 copies of fill, so each fill value gives the same account on every run and
  // different values give different accounts. The wallet's only seed address is the local node.
  std::shared_ptr<Wallet> MakeWallet(uint8_t fill) {
    auto acct = NewAccount(Bytes(32, fill));
    EXPECT_TRUE(acct);
    WalletConfig c;
    c.SeedRPCServerAddr = NewStringArray(net->seed(0).URL());
    auto w = NewWallet(*acct, &c);
    EXPECT_TRUE(w);
    return *w;
  }

  template <typename T>
  T Run(awaitable<T> a) {
    // Blocks the test thread until the coroutine has finished, so each write is complete before
    // the next statement.
    return rt.RunBlocking(std::move(a));
  }

  // The last transaction the ledger accepted, decoded.
  chain::transaction::Transaction LastTx() {
    auto txs = net->ledger()->Transactions();
    // A non-fatal check, because fatal gtest assertions cannot be used in a function that returns
    // a value; the empty transaction below is then returned.
    EXPECT_FALSE(txs.empty());
    chain::transaction::Transaction tx;
    if (txs.empty()) return tx;
    auto raw = chain::common::HexDecode(txs.back().hex);
    EXPECT_TRUE(raw);
    EXPECT_TRUE(tx.Unmarshal(chain::common::ToString(*raw)));
    return tx;
  }

  // The hex form in which the ledger reports registrants and subscribers.
  std::string PubHex(const Wallet& w) { return HexEncode(w.PubKey()); }

  // Declared first and so destroyed last, after the wallets and the net.
  Runtime rt{2};
  std::unique_ptr<LocalNet> net;
  std::shared_ptr<Wallet> payer, peer;
};

TEST_F(Writers, EachWriterIsAppliedAndVisibleInTheChainQueries) {
  TransactionConfig fee;
  fee.Fee = "0.5";

  auto sent = Run(payer->Transfer(peer->Address(), "12.25", &fee));
  ASSERT_TRUE(sent) << sent.error().Message();
  // The answer is the hash of the transaction exactly as the ledger stored it.
  EXPECT_EQ(*sent, LastTx().Hash().ToHexString());
  EXPECT_EQ(Run(peer->Balance())->String(), "12.25000000");
  EXPECT_EQ(Run(payer->Balance())->String(), "37.25000000");  // 50 - 12.25 - 0.5

  ASSERT_TRUE(Run(payer->Subscribe("relay", "topic.one", 400, "meta-a")));
  // The empty identifier makes a second, separate subscription by the same key on the same topic.
  ASSERT_TRUE(Run(payer->SubscribeContext(Context::Background(), "", "topic.one", 10, "meta-b")));
  auto subs = Run(peer->GetSubscribers("topic.one", 0, 10, true, false, {}));
  ASSERT_TRUE(subs) << subs.error().Message();
  // A named subscriber is listed as identifier, dot, public key; an unnamed one as the key alone.
  EXPECT_EQ(subs->subscribers.Map(), (std::map<std::string, std::string>{{"relay." + PubHex(*payer), "meta-a"},
                                                                         {PubHex(*payer), "meta-b"}}));
  auto sub = Run(peer->GetSubscription("topic.one", "relay." + PubHex(*payer)));
  ASSERT_TRUE(sub);
  // Expiry is a height, not a duration: 100 + 400 = 500.
  EXPECT_EQ(*sub, (Subscription{"meta-a", 500}));
  ASSERT_TRUE(Run(payer->Unsubscribe("relay", "topic.one")));
  // Only the "relay" subscription is gone; the unnamed one remains.
  EXPECT_EQ(*Run(peer->GetSubscribersCount("topic.one", {})), 1);

  ASSERT_TRUE(Run(payer->RegisterName("alice.name", &fee)));
  auto reg = Run(peer->GetRegistrant("alice.name"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->registrant, PubHex(*payer));
  // 10 tokens of registration fee besides the transaction fee.
  EXPECT_EQ(Run(payer->Balance())->String(), "26.75000000");
  ASSERT_TRUE(Run(payer->TransferName("alice.name", Bytes(peer->PubKey().begin(), peer->PubKey().end()))));
  EXPECT_EQ(Run(peer->GetRegistrant("alice.name"))->registrant, PubHex(*peer));
  // The new registrant can delete the name, which shows that the transfer handed over control.
  ASSERT_TRUE(Run(peer->DeleteName("alice.name")));
  // A deleted name is answered with an empty registrant, not with an error.
  EXPECT_EQ(Run(peer->GetRegistrant("alice.name"))->registrant, "");

  // Each accepted writer moved its signer's nonce on by one.
  EXPECT_EQ(*Run(payer->GetNonce(false)), 6);
  EXPECT_EQ(*Run(peer->GetNonce(false)), 1);
}

TEST_F(Writers, NonceChoice) {
  struct Case {
    int64_t nonce;
    bool fixNonce;
    uint64_t ledgerNonce, ledgerPoolNonce;
    // The nonce expected in the stored transaction, and whether the node should have been asked
    // for it.
    uint64_t used;
    bool asks;
  };
  for (const auto& c : std::vector<Case>{
           {5, false, 5, 0, 5, false},  // a configured nonce is used as it is
           {0, true, 0, 0, 0, false},   // FixNonce: 0, nobody asked
           {0, false, 3, 7, 7, true},   // asked, the pool's nonce being larger
           {0, false, 9, 2, 9, true},
       }) {
    SCOPED_TRACE(testing::Message() << "nonce " << c.nonce << " fix " << c.fixNonce);
    // Sets both nonces anew for each row, so the transfer of the row before has no influence.
    net->ledger()->SetNonce(payer->Address(), c.ledgerNonce, c.ledgerPoolNonce);
    // The counter runs on across rows, so the check below compares the difference.
    int asked = net->seed(0).Requests("getnoncebyaddr");
    TransactionConfig conf;
    conf.Nonce = c.nonce;
    conf.FixNonce = c.fixNonce;
    auto sent = Run(payer->Transfer(peer->Address(), "1", &conf));
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(LastTx().Msg().unsigned_tx().nonce(), c.used);
    EXPECT_EQ(net->seed(0).Requests("getnoncebyaddr") - asked, c.asks ? 1 : 0);
  }
}

TEST_F(Writers, RegistrationFeeIsFixedAndAttributesAreSigned) {
  TransactionConfig conf;
  conf.Fee = "0.25";
  conf.Attributes = Bytes{1, 2, 3};
  ASSERT_TRUE(Run(payer->RegisterName("bob.name", &conf)));
  auto tx = LastTx();
  // 0.25 tokens in units of a hundred-millionth.
  EXPECT_EQ(tx.Msg().unsigned_tx().fee(), 25000000);
  EXPECT_EQ(tx.Msg().unsigned_tx().attributes(), std::string("\x01\x02\x03", 3));
  auto payload = chain::signature::Unpack(tx.Msg().unsigned_tx().payload());
  ASSERT_TRUE(payload);
  // The payload keeps the full 10 tokens although the config sets a fee of 0.25.
  EXPECT_EQ(std::get<chain::pb::RegisterName>(*payload).registration_fee(), kNameRegistrationFee);
  // The signature covers the replaced attributes.
  EXPECT_TRUE(chain::signature::VerifySignableData(tx));

  // Without configured attributes every transaction draws its own 32.
  ASSERT_TRUE(Run(payer->Subscribe("", "topic.two", 5, "")));
  EXPECT_EQ(LastTx().Msg().unsigned_tx().attributes().size(), 32u);
}

TEST_F(Writers, TheNodesRefusalIsTheWritersError) {
  struct Case {
    const char* what;
    // Held as a function so that the write is created only when its row runs, after the setup
    // below.
    std::function<awaitable<Result<std::string>>()> write;
    int32_t code;
  };
  TransactionConfig stale;
  stale.Nonce = 3;  // the ledger expects 0
  TransactionConfig withFee;
  withFee.Fee = "0.1";
  std::vector<Case> cases{
      {"wrong nonce", [&] { return payer->Transfer(peer->Address(), "1", &stale); }, 45021},
      {"empty balance", [&] { return peer->Transfer(payer->Address(), "1"); }, 45005},
      {"fee not covered", [&] { return peer->Subscribe("", "topic.three", 5, "", &withFee); }, 45005},
      {"name of another", [&] { return peer->DeleteName("carol.name"); }, 45008},
      {"no such subscription", [&] { return peer->Unsubscribe("", "topic.none"); }, 45008},
  };
  // Uses the payer's nonce 0 and 10 of its 50 tokens. The stale nonce 3 is still out of turn
  // afterwards, and the payer ends at 40. It also creates the name that the peer tries to delete.
  ASSERT_TRUE(Run(payer->RegisterName("carol.name")));
  // Taken after the setup write, so an equal count at the end means no refused transaction was
  // stored.
  size_t accepted = net->ledger()->Transactions().size();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Run(c.write());
    ASSERT_FALSE(r);
    // The node's numeric code survives the way back through the writer.
    EXPECT_EQ(CodeOf(r.error()), c.code) << r.error().Message();
  }
  EXPECT_EQ(net->ledger()->Transactions().size(), accepted);
  EXPECT_EQ(Run(payer->Balance())->String(), "40");
  EXPECT_EQ(Run(peer->Balance())->String(), "0");
}

TEST_F(Writers, ArgumentErrorsEndTheWriterBeforeAnySubmission) {
  TransactionConfig badFee;
  // Nine decimals, one more than the eight an amount can hold.
  badFee.Fee = "1.123456789";
  EXPECT_EQ(Run(payer->Transfer(peer->Address(), "1", &badFee)).error().Message(), "unsupported precision");
  EXPECT_FALSE(Run(payer->Transfer("not-an-address", "1")));
  // The amount is parsed before the address, so this fails on "x" while the case above fails on
  // the address.
  EXPECT_FALSE(Run(payer->Transfer(peer->Address(), "x")));
  // None of the three calls got as far as submitting.
  EXPECT_EQ(net->seed(0).Requests("sendrawtransaction"), 0);
}

}  // namespace
}  // namespace karvel::client
