/*
 * Pins the default values and the override rule of the settings merges. The client merge is driven
 * by a table of cases, each filling an all-empty record and checking the merged one; the message,
 * dial, wallet and transaction merges get direct tests with and without a caller's record. Further
 * tests check that changing a result leaves the defaults alone and that a plain RPCConfig keeps
 * its zeros.
 */
#include "client/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karvel::client {
namespace {

// Checks the shape of the URLs and not the host names, so it holds for other values of the build
// setting too.
TEST(DefaultSeedList, NineHttpUrlsOnPort30003) {
  StringArray seeds = DefaultSeedRPCServerAddr();
  ASSERT_EQ(seeds.Len(), 9u);
  for (const auto& url : seeds.Elems()) {
    EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
    EXPECT_TRUE(url.ends_with(":30003")) << url;
    // The frame without a host is 13 characters long, so a longer URL proves that the host part is
    // not empty.
    EXPECT_GT(url.size(), std::string("http://:30003").size()) << url;
  }
}

// Compares with literal numbers instead of GetDefaultClientConfig, so that a changed default shows
// up here as a failure.
TEST(MergeClientConfig, NoneGivesDefaults) {
  auto c = MergeClientConfig(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SeedRPCServerAddr, DefaultSeedRPCServerAddr());
  EXPECT_EQ(c->RPCTimeout, 10000);
  EXPECT_EQ(c->RPCConcurrency, 1);
  EXPECT_EQ(c->MsgChanLen, 1024);
  EXPECT_EQ(c->ConnectRetries, 3);
  EXPECT_EQ(c->MsgCacheExpiration, 300000);
  EXPECT_EQ(c->MsgCacheCleanupInterval, 60000);
  EXPECT_EQ(c->WsHandshakeTimeout, 5000);
  EXPECT_EQ(c->WsWriteTimeout, 10000);
  EXPECT_EQ(c->MinReconnectInterval, 1000);
  EXPECT_EQ(c->MaxReconnectInterval, 64000);
  EXPECT_FALSE(c->AllowUnencrypted);
  EXPECT_EQ(c->MessageConfig.Limit, 1000);
  EXPECT_EQ(c->SessionConfig.MTU, 1024);
  // Zero is the expected default here: the MTU is the one session field that the client sets
  // itself.
  EXPECT_EQ(c->SessionConfig.SessionWindowSize, 0);
  EXPECT_FALSE(c->HttpDialContext);
  EXPECT_FALSE(c->WsDialContext);
  EXPECT_EQ(c->Resolvers.Len(), 0u);
  EXPECT_EQ(c->ResolverDepth, 16);
  EXPECT_EQ(c->ResolverTimeout, 10000);
}

// Each case: how to fill the given record, and what to check on the merge result.
struct ClientMergeCase {
  std::string name;
  // Receives an all-empty record, so a case sets just the fields it is about.
  std::function<void(ClientConfig&)> given;
  std::function<void(const ClientConfig&)> check;
};

TEST(MergeClientConfig, OverrideRuleTable) {
  std::vector<ClientMergeCase> cases = {
      {"only MsgChanLen keeps every other default",
       [](ClientConfig& c) { c.MsgChanLen = 16; },
       [](const ClientConfig& m) {
         // A fresh set of defaults serves as the reference for the fields that the case left at
         // zero.
         ClientConfig d = GetDefaultClientConfig();
         EXPECT_EQ(m.MsgChanLen, 16);
         EXPECT_EQ(m.SeedRPCServerAddr.Len(), 9u);
         EXPECT_EQ(m.MessageConfig.Limit, 1000);
         EXPECT_EQ(m.RPCTimeout, d.RPCTimeout);
         EXPECT_EQ(m.ConnectRetries, d.ConnectRetries);
         EXPECT_EQ(m.SessionConfig, d.SessionConfig);
       }},
      {"present but empty seed list takes the default list",
       [](ClientConfig& c) { c.SeedRPCServerAddr = StringArray(); },
       [](const ClientConfig& m) { EXPECT_EQ(m.SeedRPCServerAddr, DefaultSeedRPCServerAddr()); }},
      {"zero time-out and false flag cannot switch off defaults",
       [](ClientConfig& c) {
         // Writing the empty values out gives the same record as not touching it, which is why the
         // merge can't take them as a request for zero.
         c.RPCTimeout = 0;
         c.AllowUnencrypted = false;
         c.ConnectRetries = 0;
       },
       [](const ClientConfig& m) {
         EXPECT_EQ(m.RPCTimeout, 10000);
         EXPECT_FALSE(m.AllowUnencrypted);
         EXPECT_EQ(m.ConnectRetries, 3);
       }},
      {"non-empty fields replace defaults, negatives included",
       [](ClientConfig& c) {
         c.SeedRPCServerAddr = NewStringArray("http://127.0.0.1:1");
         // Negative is a real setting for this field, retry without end, so it must not be treated
         // as unset.
         c.ConnectRetries = -1;
         c.AllowUnencrypted = true;
         c.RPCConcurrency = 4;
       },
       [](const ClientConfig& m) {
         EXPECT_EQ(m.SeedRPCServerAddr, NewStringArray("http://127.0.0.1:1"));
         EXPECT_EQ(m.ConnectRetries, -1);
         EXPECT_TRUE(m.AllowUnencrypted);
         EXPECT_EQ(m.RPCConcurrency, 4);
       }},
      {"nested message record merges field by field",
       [](ClientConfig& c) {
         c.MessageConfig.NoReply = true;
         c.MessageConfig.Offset = 3;
       },
       [](const ClientConfig& m) {
         EXPECT_TRUE(m.MessageConfig.NoReply);
         EXPECT_EQ(m.MessageConfig.Offset, 3);
         // The given record holds Limit 0 here. Replacing the nested record as a whole would lose
         // the 1000, and merging by field keeps it.
         EXPECT_EQ(m.MessageConfig.Limit, 1000);
         EXPECT_FALSE(m.MessageConfig.Unencrypted);
       }},
      {"nested session record merges field by field",
       [](ClientConfig& c) { c.SessionConfig.SessionWindowSize = 65536; },
       [](const ClientConfig& m) {
         EXPECT_EQ(m.SessionConfig.SessionWindowSize, 65536);
         // The given MTU is 0, so 1024 can only have come from the defaults.
         EXPECT_EQ(m.SessionConfig.MTU, 1024);
       }},
      {"dial hooks are taken when set",
       [](ClientConfig& c) {
         // The test never calls the hook; it needs only a callable of the right type, so the body
         // just fails.
         c.HttpDialContext = [](Context, std::string, std::string) -> awaitable<Result<tcp::socket>> {
           co_return Fail("unused");
         };
       },
       [](const ClientConfig& m) {
         EXPECT_TRUE(m.HttpDialContext);
         // The two hooks are merged independently, so setting the HTTP one must not fill the
         // other.
         EXPECT_FALSE(m.WsDialContext);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig given;
    tc.given(given);
    // Copied before the merge, as the reference for the checks that the input is unchanged.
    ClientConfig before = given;
    auto merged = MergeClientConfig(&given);
    // A failure here returns from the whole test, so the cases after it would not run.
    ASSERT_TRUE(merged);
    tc.check(*merged);
    // The caller's record is left as it was.
    EXPECT_EQ(given.MsgChanLen, before.MsgChanLen);
    EXPECT_EQ(given.SeedRPCServerAddr, before.SeedRPCServerAddr);
    EXPECT_EQ(given.MessageConfig.Limit, before.MessageConfig.Limit);
  }
}

TEST(MergeClientConfig, ResultsShareNothingWithDefaults) {
  auto a = MergeClientConfig(nullptr);
  ASSERT_TRUE(a);
  // The default URLs come from one static list. If a result shared its storage, this append would
  // show up as a tenth URL in the checks below.
  a->SeedRPCServerAddr.Append("http://changed:1");
  a->MessageConfig.Limit = 7;
  a->SessionConfig.MTU = 9;
  ClientConfig d = GetDefaultClientConfig();
  EXPECT_EQ(d.SeedRPCServerAddr.Len(), 9u);
  EXPECT_EQ(d.MessageConfig.Limit, 1000);
  EXPECT_EQ(d.SessionConfig.MTU, 1024);
  EXPECT_EQ(DefaultSeedRPCServerAddr().Len(), 9u);
}

TEST(MergeMessageConfig, BaseOverriddenByNonEmptyFields) {
  MessageConfig base = DefaultMessageConfig();
  // Differs from the built-in default of 0, so finding 30 in the result proves that the merge
  // starts from the base it was given and not from DefaultMessageConfig.
  base.MaxHoldingSeconds = 30;
  MessageConfig given;
  given.Unencrypted = true;
  given.MessageID = {1, 2, 3};
  auto m = MergeMessageConfig(base, &given);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Unencrypted);
  EXPECT_EQ(m->MessageID, (Bytes{1, 2, 3}));
  EXPECT_EQ(m->MaxHoldingSeconds, 30);
  EXPECT_EQ(m->Limit, 1000);
  // Without a record the base comes back as it was, including its 30 seconds.
  auto none = MergeMessageConfig(base, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->MaxHoldingSeconds, 30);
  EXPECT_FALSE(none->Unencrypted);
}

TEST(MergeDialConfig, SessionRecordMergedOverBase) {
  zeq::Config base = DefaultClientSessionConfig();
  DialConfig given;
  // Fills the optional with an all-zero record. That differs from leaving it empty, since the
  // nested merge now runs, but its zero fields still leave the base's values in place.
  given.SessionConfig = zeq::Config{};
  given.SessionConfig->SessionWindowSize = 131072;
  auto d = MergeDialConfig(base, &given);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->SessionConfig);
  EXPECT_EQ(d->SessionConfig->MTU, 1024);
  EXPECT_EQ(d->SessionConfig->SessionWindowSize, 131072);
  // The dial time-out has no non-zero default, so an unset one stays 0, which means no time-out.
  EXPECT_EQ(d->DialTimeout, 0);

  auto none = MergeDialConfig(base, nullptr);
  ASSERT_TRUE(none);
  ASSERT_TRUE(none->SessionConfig);
  EXPECT_EQ(*none->SessionConfig, base);

  // Covers a record that is present while its session part is not: the time-out is taken and the
  // base session settings stay whole.
  DialConfig timeoutOnly;
  timeoutOnly.DialTimeout = 2500;
  auto t = MergeDialConfig(base, &timeoutOnly);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->DialTimeout, 2500);
  EXPECT_EQ(*t->SessionConfig, base);
}

TEST(MergeWalletConfig, DefaultsAndOverrides) {
  auto none = MergeWalletConfig(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->SeedRPCServerAddr, DefaultSeedRPCServerAddr());
  EXPECT_EQ(none->RPCTimeout, 10000);
  EXPECT_EQ(none->RPCConcurrency, 1);
  EXPECT_TRUE(none->Password.empty());
  // The wallet defaults hold no key-derivation numbers; 0 is passed on for the wallet data to fill
  // in.
  EXPECT_EQ(none->ScryptConfig.N, 0);

  WalletConfig given;
  given.SeedRPCServerAddr = NewStringArray("http://a:1", "http://b:2");
  given.Password = "pw";
  given.ScryptConfig.N = 1024;
  auto w = MergeWalletConfig(&given);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->SeedRPCServerAddr, NewStringArray("http://a:1", "http://b:2"));
  EXPECT_EQ(w->Password, "pw");
  EXPECT_EQ(w->ScryptConfig.N, 1024);
  // Setting N alone must not bring in a value for R.
  EXPECT_EQ(w->ScryptConfig.R, 0);
  EXPECT_EQ(w->RPCTimeout, 10000);

  // An untouched record stands for a caller who names no seeds, and must end up with the same nine
  // URLs as passing no record.
  WalletConfig emptySeeds;
  auto e = MergeWalletConfig(&emptySeeds);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->SeedRPCServerAddr.Len(), 9u);
}

TEST(MergeTransactionConfig, DefaultsAndOverrides) {
  auto none = MergeTransactionConfig(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Fee, "0");
  EXPECT_EQ(none->Nonce, 0);
  EXPECT_FALSE(none->FixNonce);
  TransactionConfig given;
  given.Fee = "0.1";
  given.Nonce = 5;
  given.FixNonce = true;
  given.Attributes = {9};
  auto t = MergeTransactionConfig(&given);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Fee, "0.1");
  EXPECT_EQ(t->Nonce, 5);
  EXPECT_TRUE(t->FixNonce);
  EXPECT_EQ(t->Attributes, (Bytes{9}));
}

// No merge is involved for a directly built record, so its zeros reach the reader through the
// interface, where a merge would have turned them into 10000 and 1.
TEST(RPCConfig, UsedAsBuiltAndViewedThroughInterface) {
  RPCConfig r(NewStringArray("http://x:1"), 0, 0);
  const RPCConfigInterface& view = r;
  EXPECT_EQ(view.RPCGetConcurrency(), 0);
  EXPECT_EQ(view.RPCGetRPCTimeout(), 0);
  EXPECT_EQ(view.RPCGetSeedRPCServerAddr(), NewStringArray("http://x:1"));
  RPCConfig d = DefaultRPCConfig();
  EXPECT_EQ(d.RPCTimeout, 10000);
  EXPECT_EQ(d.RPCConcurrency, 1);
  EXPECT_EQ(d.SeedRPCServerAddr.Len(), 9u);
  auto wallet = MergeWalletConfig(nullptr);
  // Takes the snapshot from a wallet record, to show that another type of settings view converts
  // into a plain RPCConfig with the same values.
  RPCConfig snap = RPCConfigOf(*wallet);
  EXPECT_EQ(snap.SeedRPCServerAddr, wallet->SeedRPCServerAddr);
  EXPECT_EQ(snap.RPCTimeout, 10000);
}

}  // namespace
}  // namespace karvel::client
