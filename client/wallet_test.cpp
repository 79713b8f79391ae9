/*
 * Checks a wallet alone, for its account, export record and signing, and then over RPC against a
 * local net of two seed servers that answer from one ledger. The RPC tests fill the ledger
 * directly, run a query coroutine to its end and compare the answer with what was put in. Request
 * counters on each seed show which endpoint was asked; they add up over a test, so the expected
 * counts depend on the order of its calls. The last test only compares lists of endpoint settings.
 */
#include "client/wallet.h"

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "chain/signature/signature.h"
#include "chain/transaction/builders.h"
#include "client/errors.h"
#include "testing/localnet/rpc_server.h"

namespace karvel::client {
namespace {

using localnet::Fault;
using localnet::LocalNet;

// The seed is the same byte 32 times, so a number gives the same account on each run and the tests
// can use separate accounts.
Account TestAccount(uint8_t fill) {
  auto a = NewAccount(Bytes(32, fill));
  EXPECT_TRUE(a);
  return *a;
}

// Low-cost key derivation for tests.
WalletConfig FastScrypt() {
  // scrypt needs a power of two for N, and its time and memory grow with it; 1024 is 2 to the
  // 10th.
  WalletConfig c;
  c.ScryptConfig.N = 1024;
  return c;
}

TEST(Wallet, NewWalletWithoutSecretsMakesDataOnDemand) {
  Account acct = TestAccount(1);
  WalletConfig given = FastScrypt();
  auto w = NewWallet(acct, &given);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)->Address(), acct.WalletAddress());
  EXPECT_EQ((*w)->Seed(), acct.Seed());
  EXPECT_EQ((*w)->ProgramHash(), acct.ProgramHash());
  // The given record names no seeds, so the merge must have filled in the default list.
  EXPECT_EQ((*w)->Config().SeedRPCServerAddr, DefaultSeedRPCServerAddr());

  // Without a password or master key the record does not exist yet; this call derives it and so
  // bears the scrypt cost.
  auto json = (*w)->ToJSON();
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_NE(json->find(acct.WalletAddress()), std::string::npos);
  // The same data on the second call, and it was made with the empty password.
  EXPECT_EQ(*(*w)->MarshalJSON(), *json);
  EXPECT_TRUE((*w)->VerifyPassword(""));
  auto wrong = (*w)->VerifyPassword("guess");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "wrong password");
}

TEST(Wallet, GivenPasswordMakesDataAtOnceAndIsNotKept) {
  Account acct = TestAccount(2);
  WalletConfig given = FastScrypt();
  given.Password = "secret";
  auto w = NewWallet(acct, &given);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(given.Password, "secret");  // the caller's record is not touched
  EXPECT_TRUE((*w)->Config().Password.empty());
  EXPECT_TRUE((*w)->Config().MasterKey.empty());
  // The settings no longer hold the password, so this check can only succeed through the wallet
  // data made in NewWallet.
  EXPECT_TRUE((*w)->VerifyPassword("secret"));
  EXPECT_FALSE((*w)->VerifyPassword(""));
}

TEST(Wallet, SignTransactionLeavesExactlyOneProgram) {
  Account acct = TestAccount(3);
  // A null config means defaults throughout; with no password given, no key derivation runs here.
  auto w = NewWallet(acct, nullptr);
  ASSERT_TRUE(w);
  // The sender's next nonce (the pool's), as the ledger wants it.
  auto tx = chain::transaction::NewTransferAssetTransaction(acct.ProgramHash(), chain::common::Uint160(), 6,
                                                            chain::common::Fixed64(10), chain::common::Fixed64(0));
  ASSERT_TRUE(tx);
  chain::pb::Program junk;
  junk.set_code("x");
  // Two stale programs tell replacing from adding: appending the signature would leave three, and
  // overwriting just the first would leave two.
  tx->SetPrograms({junk, junk});
  // Calling through the interface picks the virtual overload rather than the const one.
  signerRPCClient& signer = **w;
  ASSERT_TRUE(signer.SignTransaction(*tx));
  EXPECT_EQ(chain::common::ToString(signer.PubKey()), chain::common::ToString(acct.PubKey()));
  auto programs = tx->GetPrograms();
  ASSERT_EQ(programs.size(), 1u);
  const std::string& code = programs[0].code();
  // 34 is 1 + 32 + 1: byte 0 holds the key's length, bytes 1 to 32 the public key, and byte 33 the
  // closing 0xAC.
  ASSERT_EQ(code.size(), 34u);
  EXPECT_EQ(static_cast<uint8_t>(code[0]), 32);
  EXPECT_EQ(code.substr(1, 32), chain::common::ToString(acct.PubKey()));
  EXPECT_EQ(static_cast<uint8_t>(code[33]), 0xAC);
  const std::string& param = programs[0].parameter();
  // The same length prefix: one byte saying 64, then the 64 bytes of the signature.
  ASSERT_EQ(param.size(), 65u);
  EXPECT_EQ(static_cast<uint8_t>(param[0]), 64);
  // The layout checks above would also pass with a wrong signature; this one verifies it against
  // the transaction.
  EXPECT_TRUE(chain::signature::VerifySignableData(*tx));
}

// Gives each test a fresh net and a wallet that knows seed 0 alone. A request counted at seed 1
// therefore means that the test itself pointed a query there.
class WalletQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = LocalNet::Start(2);
    ASSERT_TRUE(n) << n.error().Message();
    net = std::move(*n);
    acct = TestAccount(4);
    WalletConfig c;
    c.SeedRPCServerAddr = NewStringArray(net->seed(0).URL());
    auto w = NewWallet(acct, &c);
    ASSERT_TRUE(w);
    wallet = *w;
  }
  void TearDown() override { net->Close(); }

  template <typename T>
  T Run(awaitable<T> a) {
    // Blocks the test's thread until the coroutine has ended, so a test can read results and
    // counters straight after the call.
    return rt.RunBlocking(std::move(a));
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the wallet
  // and the net.
  Runtime rt{2};
  std::unique_ptr<LocalNet> net;
  Account acct;
  std::shared_ptr<Wallet> wallet;
};

TEST_F(WalletQueries, EveryQueryAgainstTheLedger) {
  auto& ledger = *net->ledger();
  ledger.SetBalance(acct.WalletAddress(), "3");
  ledger.SetBalance("VYXother", "0.00000001");
  ledger.SetHeight(1234);
  ledger.SetNonce(acct.WalletAddress(), 4, 6);
  ledger.SetNonce("VYXother", 8, 0);
  ledger.SetRegistrant("name", {.registrant = "ff", .expiresAt = 99});
  ledger.Subscribe("t", "s1", {.meta = "m1", .expiresAt = 50});
  ledger.Subscribe("t", "s2", {.meta = "m2"});

  auto bal = Run(wallet->Balance());
  ASSERT_TRUE(bal) << bal.error().Message();
  // Balances are set as decimal text and come back in units of 10^-8: "3" is 300000000, and
  // "0.00000001" below is 1.
  EXPECT_EQ(bal->Int64(), 300000000);
  auto other = Run(wallet->BalanceByAddressContext(Context::Background(), "VYXother"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Int64(), 1);
  auto h = Run(wallet->GetHeight());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, 1234);
  // The ledger holds 4 and the pool 6 for this account: true takes the pool into account, false
  // leaves it out.
  EXPECT_EQ(*Run(wallet->GetNonce(true)), 6);
  EXPECT_EQ(*Run(wallet->GetNonce(false)), 4);
  // The pool's value is 0 here, so even with true the ledger's 8 is the answer.
  EXPECT_EQ(*Run(wallet->GetNonceByAddress("VYXother", true)), 8);
  auto reg = Run(wallet->GetRegistrant("name"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg, (Registrant{"ff", 99}));
  auto subs = Run(wallet->GetSubscribers("t", 0, 10, true, false, {}));
  ASSERT_TRUE(subs);
  // Compared as a sorted map, so the order of subscribers in the reply does not matter.
  EXPECT_EQ(subs->subscribers.Map(), (std::map<std::string, std::string>{{"s1", "m1"}, {"s2", "m2"}}));
  EXPECT_EQ(*Run(wallet->GetSubscribersCount("t", {})), 2);
  auto sub = Run(wallet->GetSubscription("t", "s1"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, (Subscription{"m1", 50}));

  // The sender's next nonce (the pool's), as the ledger wants it.
  auto tx = chain::transaction::NewTransferAssetTransaction(acct.ProgramHash(), chain::common::Uint160(), 6,
                                                            chain::common::Fixed64(10), chain::common::Fixed64(0));
  ASSERT_TRUE(tx);
  ASSERT_TRUE(wallet->SignTransaction(*tx));
  auto hash = Run(wallet->SendRawTransaction(*tx));
  ASSERT_TRUE(hash) << hash.error().Message();
  // The hash returned over RPC must match the one computed locally from the signed transaction.
  EXPECT_EQ(*hash, tx->Hash().ToHexString());
  ASSERT_EQ(ledger.Transactions().size(), 1u);

  // Every query went to the wallet's own seed list.
  EXPECT_EQ(net->seed(1).Requests(), 0);
  // Eleven calls were made above: two balances, one height, three nonces, one registrant, three
  // about subscriptions and one send. A lower bound leaves room for a call that needs more than
  // one request.
  EXPECT_GE(net->seed(0).Requests(), 11);
}

TEST_F(WalletQueries, ReplacedSeedListIsUsed) {
  net->ledger()->SetHeight(8);
  // The list is replaced on a live wallet, and the very next query has to use it.
  wallet->SetSeedRPCServerAddr(NewStringArray(net->seed(1).URL()));
  auto h = Run(wallet->GetHeightContext(Context::Background()));
  ASSERT_TRUE(h);
  EXPECT_EQ(net->seed(1).Requests(), 1);
  EXPECT_EQ(net->seed(0).Requests(), 0);
  // With an empty list the query must fail, not fall back to the default seeds.
  wallet->SetSeedRPCServerAddr(StringArray());
  auto none = Run(wallet->GetHeight());
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), -50001);
}

// The server answers normally here; the failure comes from turning the text into an amount, and it
// must not pass as a zero balance.
TEST_F(WalletQueries, UnparsableBalanceIsAnError) {
  net->ledger()->SetBalance(acct.WalletAddress(), "abc");
  auto bal = Run(wallet->Balance());
  ASSERT_FALSE(bal);
}

// An owner that tries node settings first, then its own seed list, the way a client does.
class TwoStepQueries : public ChainQueries {
 public:
  std::vector<RPCConfig> configs;
  std::vector<RPCConfig> QueryRPCConfigs() const override { return configs; }
  std::string OwnWalletAddress() const override { return "VYXmine"; }
};

TEST_F(WalletQueries, EndpointChainFallsThroughAndReportsTheLast) {
  TwoStepQueries q;
  // Each config holds a single seed, so a request at seed 1 shows that the query moved on to the
  // second config.
  q.configs = {RPCConfig(NewStringArray(net->seed(0).URL()), 10000, 1),
               RPCConfig(NewStringArray(net->seed(1).URL()), 10000, 1)};
  net->ledger()->SetBalance("VYXmine", "2");

  // The first endpoint fails: the second answers, the first error is dropped.
  net->seed(0).SetFault("", Fault{.errorCode = 1, .errorMessage = "node error"});
  auto bal = Run(q.Balance());
  ASSERT_TRUE(bal) << bal.error().Message();
  EXPECT_EQ(bal->Int64(), 200000000);
  // Exactly one request each: the failing endpoint is not tried again before the next one is
  // asked.
  EXPECT_EQ(net->seed(0).Requests(), 1);
  EXPECT_EQ(net->seed(1).Requests(), 1);

  // The first succeeds: the second is not asked.
  net->seed(0).ClearFaults();
  ASSERT_TRUE(Run(q.GetHeight()));
  // Still the 1 from the balance query, as the counters are not reset in between.
  EXPECT_EQ(net->seed(1).Requests(), 1);

  // Both fail: the last error stands.
  net->seed(0).SetFault("", Fault{.errorCode = 1, .errorMessage = "first"});
  net->seed(1).SetFault("", Fault{.errorCode = 2, .errorMessage = "second"});
  auto h = Run(q.GetHeight());
  ASSERT_FALSE(h);
  // Different codes and texts on the two seeds show which error came through, and that it arrives
  // unchanged.
  EXPECT_EQ(h.error().Message(), "second");
  EXPECT_EQ(CodeOf(h.error()), 2);
}

TEST_F(WalletQueries, ClientAndMultiClientEndpointOrder) {
  ClientConfig own;
  // These addresses are never contacted; the test only looks at the lists built from them.
  own.SeedRPCServerAddr = NewStringArray("http://seed:1");
  own.RPCTimeout = 500;

  // A node wallet with an RPC address comes first; an empty one is skipped.
  wallet->SetSeedRPCServerAddr(NewStringArray("http://node:2"));
  auto c = ClientQueryRPCConfigs(*wallet, own);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].SeedRPCServerAddr, NewStringArray("http://node:2"));
  EXPECT_EQ(c[1].SeedRPCServerAddr, NewStringArray("http://seed:1"));
  // The client's entry carries its own time-out along, not just its seeds.
  EXPECT_EQ(c[1].RPCTimeout, 500);

  auto other = NewWallet(TestAccount(5), nullptr);
  ASSERT_TRUE(other);
  (*other)->SetSeedRPCServerAddr(StringArray());
  // One usable node wallet, one with no address, and the client's own settings: 1 + 0 + 1 gives
  // two entries.
  auto m = MultiClientQueryRPCConfigs({wallet.get(), other->get()}, own);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].SeedRPCServerAddr, NewStringArray("http://node:2"));
  wallet->SetSeedRPCServerAddr(StringArray());
  auto only = ClientQueryRPCConfigs(*wallet, own);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].SeedRPCServerAddr, NewStringArray("http://seed:1"));
}

}  // namespace
}  // namespace karvel::client
