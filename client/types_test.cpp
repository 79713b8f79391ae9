/*
 * Checks the client's small building blocks without a network: string containers, errors, the key
 * cache, address checks, accounts, amounts and the holders that pass messages, nodes and errors to
 * the application. The holder tests fill, drain and close channels on a local Runtime, blocking
 * until each wait ends. Where a drop should leave a trace, a log capture counts the lines written.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "client/account.h"
#include "client/client.h"
#include "client/containers.h"
#include "client/errors.h"
#include "client/message.h"
#include "client/notify.h"
#include "client/records.h"

namespace karvel::client {
namespace {

// Collects log lines while it lives by installing itself as the log sink. The sink keeps a pointer
// to this object, so keep one instance at a time and let it outlive the logging it captures. The
// mutex allows lines to arrive from runtime threads.
class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the sink is taken away while the lines and the mutex
  // still exist.
  ~LogLines() { log::SetSink(nullptr); }
  int Count(std::string_view text) const {
    std::lock_guard lk(mu_);
    int n = 0;
    // Counts the lines that contain the text, so a line holding it twice still adds one.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(StringArray, Operations) {
  StringArray empty;
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_EQ(empty.GetJson(), "[]");
  EXPECT_EQ(empty.RandomElem(), "");
  EXPECT_EQ(empty.Join(","), "");

  StringArray a = NewStringArray("x", "y\"z");
  a.Append("w");
  EXPECT_EQ(a.Len(), 3u);
  EXPECT_EQ(a.Get(1), "y\"z");
  EXPECT_EQ(a.Join(", "), "x, y\"z, w");
  EXPECT_EQ(a.GetJson(), R"(["x","y\"z","w"])");
  std::set<std::string> seen;
  // With three elements, the chance that 200 draws miss a given one is (2/3)^200, about 1 in
  // 10^35, so this random check does not fail by bad luck in practice.
  for (int i = 0; i < 200; ++i) seen.insert(a.RandomElem());
  EXPECT_EQ(seen, (std::set<std::string>{"x", "y\"z", "w"}));

  // A text that JSON can't carry makes the encoding fail, which gives "[]".
  EXPECT_EQ(NewStringArray(std::string("\xff\xfe")).GetJson(), "[]");
}

TEST(StringMap, Operations) {
  StringMap m;
  auto missing = m.Get("k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "key not in map");
  m.Set("a", "1");
  m.Set("b", "2");
  m.Set("c", "3");
  EXPECT_EQ(*m.Get("b"), "2");
  m.Delete("b");
  EXPECT_EQ(m.Len(), 2u);
  int visits = 0;
  // The visitor's result decides whether to go on. Only the number of visits is checked, so the
  // test does not depend on the order of the keys.
  m.Range([&visits](const std::string&, const std::string&) {
    ++visits;
    return false;  // stop at once
  });
  EXPECT_EQ(visits, 1);
  visits = 0;
  m.Range([&visits](const std::string&, const std::string&) {
    ++visits;
    return true;
  });
  EXPECT_EQ(visits, 2);
  m.Range(StringMapFunc{});  // an absent visitor visits nothing
}

TEST(Errors, FixedValuesAndCodes) {
  EXPECT_EQ(ErrMessageOversize.Message(), "encoded message is greater than 4000000 bytes");
  EXPECT_EQ(ErrInvalidWalletVersion.Message(), "invalid wallet version, should be between 1 and 2");
  EXPECT_EQ(ErrClosed.Message(), "use of closed network connection");
  EXPECT_TRUE(ErrClosed.Timeout());
  EXPECT_TRUE(ErrClosed.Temporary());
  EXPECT_FALSE(ErrConnectFailed == Error::New("connect failed"));  // identity, not text

  Error inner = Error::New("inner text", ErrorOpts{.timeout = true});
  // Adding a code keeps the inner error's text, timeout flag and identity, so checks with Is still
  // work on the wrapped error.
  Error coded = errorWithCode(inner, 48001);
  EXPECT_EQ(coded.Message(), "inner text");
  EXPECT_EQ(CodeOf(coded), 48001);
  EXPECT_TRUE(coded.Is(inner));
  EXPECT_TRUE(coded.Timeout());
  // An error without a code gives none rather than zero.
  EXPECT_EQ(CodeOf(Error::New("plain")), std::nullopt);
}

// A successful Get counts as use. After a is read, adding c to the full cache drops b, though a
// was put in first.
TEST(SharedKeyCache, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
  SharedKeyCache cache(2);
  const Bytes a{1}, b{2}, c{3};
  cache.Put(a, SharedKey{1});
  cache.Put(b, SharedKey{2});
  ASSERT_TRUE(cache.Get(a));  // a is now the more recent
  cache.Put(c, SharedKey{3});
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Get(b));
  ASSERT_TRUE(cache.Get(a));
  EXPECT_EQ((*cache.Get(a))[0], 1);
  EXPECT_EQ((*cache.Get(c))[0], 3);
  cache.Put(c, SharedKey{4});  // a new value, no second entry
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ((*cache.Get(c))[0], 4);
}

TEST(NodeAddress, OnlyABareHostAndPort) {
  struct Case {
    const char* addr;
    bool ok;
  };
  // Ports run from 1 to 65535 and must be plain digits, so 0, 65536 and "+1" fail. An IPv6 host
  // needs brackets and an IPv4 host must not have them. User info, paths, queries, fragments,
  // spaces and percent escapes are refused.
  const Case cases[] = {
      {"127.0.0.1:30002", true},  {"node-1.example.org:443", true}, {"[::1]:30002", true},
      {"[fe80::1]:1", true},      {"localhost:65535", true},
      {"", false},                {"127.0.0.1", false},             {"127.0.0.1:", false},
      {":30002", false},          {"127.0.0.1:0", false},           {"127.0.0.1:65536", false},
      {"127.0.0.1:30002/path", false}, {"127.0.0.1:30002?x=1", false}, {"127.0.0.1:30002#f", false},
      {"alice:pw@127.0.0.1:30002", false}, {"u@host:1", false},     {"::1:30002", false},
      {"[::1]", false},           {"[127.0.0.1]:1", false},         {"host :1", false},
      {"host:+1", false},         {"ho%2fst:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBareHostPort(c.addr), c.ok) << c.addr;
}

// An empty seed asks for a random account, while a 32-byte seed gives the same account each time.
// Lengths on either side, 31 and 33, are refused.
TEST(Account, NewAccountFromSeedOrRandom) {
  auto r1 = NewAccount({});
  auto r2 = NewAccount({});
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_NE(r1->Seed(), r2->Seed());

  Bytes seed(32, 7);
  auto a = NewAccount(seed);
  auto b = NewAccount(seed);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Seed(), seed);
  EXPECT_EQ(a->WalletAddress(), b->WalletAddress());
  EXPECT_EQ(a->WalletAddress().size(), 36u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a->WalletAddress().rfind("VYX", 0), 0u);
  EXPECT_EQ(a->PrivKey().size(), 64u);
  EXPECT_EQ(a->PubKey().size(), 32u);

  for (size_t n : {31u, 33u}) {
    auto bad = NewAccount(Bytes(n, 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid seed size " + std::to_string(n) + ", expecting 32");
  }
}

TEST(Account, ClientAddressHelpers) {
  auto a = NewAccount(Bytes(32, 9));
  ASSERT_TRUE(a);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(a->PubKey().data()), 32));
  // Only the part after the last dot is read as the hex key, so the identifier before it may
  // contain dots itself.
  auto pk = ClientAddrToPubKey("some.id." + hex);
  ASSERT_TRUE(pk) << pk.error().Message();
  EXPECT_EQ(*pk, Bytes(a->PubKey().begin(), a->PubKey().end()));
  auto wa = ClientAddrToWalletAddr("id." + hex);
  ASSERT_TRUE(wa);
  EXPECT_EQ(*wa, a->WalletAddress());
  EXPECT_EQ(*PubKeyToWalletAddr(a->PubKey()), a->WalletAddress());

  // Nothing follows the dot, so the key has size 0. Without a dot the whole text is taken as the
  // key, and "abcd" decodes to 2 bytes.
  auto dot = ClientAddrToPubKey("abc.");
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().Message(), "invalid public key size 0, expecting 32");
  auto shortKey = ClientAddrToPubKey("abcd");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Message(), "invalid public key size 2, expecting 32");
  auto notHex = ClientAddrToPubKey("x.zz");
  ASSERT_FALSE(notHex);
  EXPECT_NE(notHex.error().Message().find("invalid byte"), std::string::npos) << notHex.error().Message();
}

TEST(Amount, Forms) {
  Amount a(chain::common::Fixed64(150000000));
  EXPECT_EQ(a.String(), "1.50000000");
  EXPECT_EQ(a.Int64(), 150000000);
  // Eight bytes, lowest first: 150000000 is 0x08f0d180, so it starts with 80 d1 f0 08. Negative
  // values use two's complement, which makes -1 eight bytes of ff.
  EXPECT_EQ(a.ToBytes(), (Bytes{0x80, 0xd1, 0xf0, 0x08, 0, 0, 0, 0}));
  Amount neg(chain::common::Fixed64(-1));
  EXPECT_EQ(neg.ToBytes(), Bytes(8, 0xff));
  // A null amount counts as zero.
  EXPECT_EQ(ToFixed64(nullptr).GetData(), 0);
  EXPECT_EQ(ToFixed64(&a).GetData(), 150000000);
  ClientAddr addr("id.abcd");
  EXPECT_EQ(addr.Network(), "vyx");
  EXPECT_EQ(addr.String(), "id.abcd");
}

std::shared_ptr<Message> Msg(std::string src) {
  auto m = std::make_shared<Message>();
  m->Src = std::move(src);
  return m;
}

// With room for two, the third and fourth messages are dropped and the older ones stay in order.
// The second argument of receive decides whether a drop is logged, so two drops leave one line.
TEST(Notify, FullMessageChannelDropsTheNewest) {
  Runtime rt(1);
  OnMessage holder(rt.GetExecutor(), 2);
  LogLines logs;
  holder.receive(Msg("1"), true);
  holder.receive(Msg("2"), true);
  holder.receive(Msg("3"), true);   // dropped with a line
  holder.receive(Msg("4"), false);  // dropped silently
  EXPECT_EQ(logs.Count("Message channel full, discarding msg..."), 1);
  auto first = rt.RunBlocking(holder.NextWithTimeout(50));
  auto second = rt.RunBlocking(holder.Next());
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*first)->Src, "1");
  EXPECT_EQ((*second)->Src, "2");
  // Empty channel: a limited wait gives none.
  EXPECT_FALSE(rt.RunBlocking(holder.NextWithTimeout(50)));
  // A wait without limit ends when the channel closes.
  holder.Close();
  // A limit of 0 means no limit, so without the Close above this call would block forever.
  EXPECT_FALSE(rt.RunBlocking(holder.NextWithTimeout(0)));
  EXPECT_FALSE(rt.RunBlocking(holder.Next()));
}

TEST(Notify, UnlimitedWaitTakesALaterMessage) {
  Runtime rt(2);
  OnMessage holder(rt.GetExecutor(), 4);
  std::promise<std::optional<std::shared_ptr<Message>>> got;
  auto ex = rt.GetExecutor();
  // The holder is passed as a parameter because a coroutine copies its parameters into its frame
  // but not a lambda's captures; the temporary lambda is gone before the coroutine ends.
  asio::co_spawn(
      ex, [](OnMessage* h) -> awaitable<std::optional<std::shared_ptr<Message>>> {
        co_return co_await h->NextWithTimeout(0);
      }(&holder),
      [&got](std::exception_ptr, std::optional<std::shared_ptr<Message>> m) { got.set_value(std::move(m)); });
  // The waiter may or may not have started by now. Either way it must get this message, from the
  // channel or while waiting.
  holder.receive(Msg("late"), true);
  auto m = got.get_future().get();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Src, "late");
}

TEST(Notify, CallbacksReplaceTheChannel) {
  Runtime rt(1);
  std::vector<std::string> seen;
  // Room for one, yet both messages arrive: the callback runs inside receive and the channel stays
  // empty. The list needs no lock because this happens on the test thread.
  OnMessage holder(rt.GetExecutor(), 1, [&seen](std::shared_ptr<Message> m) { seen.push_back(m->Src); });
  holder.receive(Msg("a"), true);
  holder.receive(Msg("b"), true);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(holder.C.TryReceive());

  int nodes = 0;
  OnNodeConnect nc(rt.GetExecutor(), 1, [&nodes](const Node&) { ++nodes; });
  nc.receive(Node{});
  nc.receive(Node{});
  EXPECT_EQ(nodes, 2);
}

TEST(Notify, ErrorsAndNodesNeverBlock) {
  Runtime rt(1);
  LogLines logs;
  auto errs = NewOnError(rt.GetExecutor(), 1);
  // Fills the only slot. The next error is written to the log instead of blocking the caller or
  // replacing the first.
  errs->receive(Error::New("first"));
  errs->receive(Error::New("boom"));
  EXPECT_EQ(logs.Count("OnError channel full, print error instead: boom"), 1);
  auto e = rt.RunBlocking(errs->Next());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "first");
  errs->close();
  EXPECT_FALSE(rt.RunBlocking(errs->Next()));

  auto nodes = NewOnNodeConnect(rt.GetExecutor());
  nodes->receive(Node{"a:1", "", "", "n1"});
  nodes->receive(Node{"b:2", "", "", "n2"});  // capacity 1: dropped without a line
  auto n = rt.RunBlocking(nodes->Next());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Id, "n1");
  nodes->Close();
  EXPECT_FALSE(rt.RunBlocking(nodes->Next()));
}

}  // namespace
}  // namespace karvel::client
