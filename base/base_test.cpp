/*
 * Tests the base layer from errors and text formatting up to contexts, tasks, channels and TCP
 * connections. Most asynchronous tests build a Runtime, start coroutines on its executors and use
 * RunBlocking to hold the test thread until a result is back. Coroutines often get raw pointers to
 * locals of the test, so the tests wait for them before those locals go. Several repeat a race
 * many times, and the shutdown tests destroy frames that are still waiting, where the point is
 * which object keeps which alive.
 */
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/shutdown.h"
#include "base/task.h"

using namespace std::chrono_literals;

namespace karvel {
namespace {

TEST(Error, IdentityAndChain) {
  Error fixed = Error::New("boom", ErrorOpts{.code = 7, .timeout = true});
  Error copy = fixed;
  EXPECT_TRUE(copy == fixed);
  // Equality is identity, not text: a copy equals its source, while a new error with the same
  // message does not.
  EXPECT_FALSE(Error::New("boom") == fixed);
  // The first argument becomes the cause and the last one only fills the placeholder. The wrapper
  // therefore has no code of its own, and FindCode gets 7 by following the chain.
  Error wrapped = Wrapf(fixed, "step failed: {}", fixed);
  EXPECT_EQ(wrapped.Message(), "step failed: boom");
  EXPECT_TRUE(wrapped.Is(fixed));
  EXPECT_FALSE(fixed.Is(wrapped));
  EXPECT_EQ(wrapped.FindCode(), 7);
  EXPECT_FALSE(wrapped.Code().has_value());
  EXPECT_TRUE(fixed.Timeout());
  Result<int> r = Fail("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "bad");
}

TEST(Format, Durations) {
  // The rows cover the choice of unit. Below one second a single unit is used with a fraction, as
  // in 1.5µs; from there on hours, minutes and seconds are joined, and only the seconds carry a
  // fraction, so 61.5 s gives "1m1.5s".
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {850ms, "850ms"},       {1503ms, "1.503s"}, {90s, "1m30s"},
      {1500ns, "1.5µs"},    {999ns, "999ns"},       {3h + 2min + 1s, "3h2m1s"},
      {1234567ns, "1.234567ms"}, {-2s, "-2s"},       {61s + 500ms, "1m1.5s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Format, QuoteHexBase64) {
  // The byte 0xff cannot occur in UTF-8 and is written as an escape, while the valid two-byte é in
  // the next check passes through unchanged.
  EXPECT_EQ(Quote("a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\"");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
  EXPECT_EQ(EscapeForLog("line\r\nforged"), "line\\r\\nforged");
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab", 2)), "00ab");
  EXPECT_EQ(HexDecode("00AB"), std::string("\x00\xab", 2));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  // Lengths 0 to 6 cover each remainder modulo 3, and so no padding, one '=' and two. "foob" is 3
  // + 1 bytes: "Zm9v", then "Yg==".
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // Padding is refused in the middle, and so is text whose length is not a multiple of four.
  EXPECT_FALSE(Base64Decode("Zm9=Yg=="));
  EXPECT_FALSE(Base64Decode("Zm9"));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grand, cancelGrand] = WithTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  // The context was ended by its parent long before its own hour was up, so it reports
  // cancellation and not a passed deadline.
  EXPECT_TRUE(grand.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  cancelParent();
  // The first end stays: cancelling the parent later does not alter the child's error.
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  // A child of a finished context is finished at once.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

// A parent dropped without ending is freed once no child holds it, whether its children were
// dropped unended before it or outlive its own handles.
TEST(Context, AParentDroppedUnendedIsFreedWithItsLastChild) {
  // The sentinel moves into a callback stored with the parent context, so the weak pointer tells
  // from outside whether the parent's state still exists.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  std::optional<std::pair<Context, CancelFunc>> kept;
  {
    auto parent = WithCancel(Context::Background());
    parent.first.OnDone([s = std::move(sentinel)] {});
    // Each returned pair is a temporary, so these children are dropped at once without having been
    // cancelled.
    for (int i = 0; i < 3; ++i) WithCancel(parent.first);
    kept = WithTimeout(parent.first, 1h);
  }
  // The parent's own handles are gone by now, and the kept child alone holds its state. Dropping
  // handles does not cancel, so that child is still running.
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(kept->first.Done());
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Context, DeadlineEndsAndWaitWakes) {
  Runtime rt(2);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  rt.RunBlocking([](Context c) -> awaitable<void> { co_await c.Wait(); }(ctx));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Err()->Timeout());
  // An earlier parent deadline wins over a later child one.
  auto [p, cp] = WithTimeout(Context::Background(), 10ms);
  // A child takes the earlier of its own deadline and its parent's, here 10 ms instead of 1 h.
  auto [c, cc] = WithTimeout(p, 1h);
  EXPECT_EQ(p.Deadline(), c.Deadline());
  // SleepFor gives false when the context ends before the time is up, and true after a full sleep.
  bool slept = rt.RunBlocking(SleepFor(1h, c));
  EXPECT_FALSE(slept);
  EXPECT_TRUE(rt.RunBlocking(SleepFor(1ms, Context::Background())));
}

TEST(Context, ManyConcurrentCancelsAndWaits) {
  Runtime rt(4);
  // Two threads cancel the same context while eight tasks begin to wait on it. A task may arrive
  // before, during or after the cancel and must wake in each case; one lost wake-up would leave
  // the group's Wait hanging.
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> woke{0};
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      // Context and counter are passed as parameters because these are copied into the coroutine
      // frame. Captures would stay in the lambda object, which is gone at the end of this
      // statement while the task still runs.
      g.Spawn(rt.GetExecutor(), [](Context c, std::atomic<int>* w) -> awaitable<void> {
        co_await c.Wait();
        ++*w;
      }(ctx, &woke));
    }
    std::thread t([c = cancel] { c(); });
    cancel();
    t.join();
    rt.RunBlocking(g.Wait());
    EXPECT_EQ(woke.load(), 8);
  }
}

// Counts in a destructor because a cancelled wait with use_awaitable throws, so a statement after
// it would not run. The count rises only for a frame whose body has started.
awaitable<void> SleepLong(std::atomic<int>* ended) {
  struct Count {
    std::atomic<int>* n;
    ~Count() { ++*n; }
  } count{ended};
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(TaskGroup, CancelAndWaitEndsEveryTask) {
  Runtime rt(4);
  for (int round = 0; round < 100; ++round) {
    TaskGroup g;
    std::atomic<int> ended{0};
    auto strand = rt.MakeStrand();
    // Odd tasks share a strand and even ones run on the plain pool, so cancellation has to reach
    // both kinds of executor.
    for (int i = 0; i < 10; ++i) g.Spawn(i % 2 ? Executor(strand) : rt.GetExecutor(), SleepLong(&ended));
    // The tasks hold a raw pointer to ended, so the round may not finish before the last of them
    // is gone.
    rt.RunBlocking(g.CancelAndWait());
    EXPECT_EQ(ended.load(), 10);
    EXPECT_EQ(g.Size(), 0u);
    g.Spawn(rt.GetExecutor(), SleepLong(&ended));  // after Cancel: not started
    EXPECT_EQ(g.Size(), 0u);
  }
}

TEST(TaskGroup, ExceptionIsLoggedNotLost) {
  Runtime rt(2);
  std::string logged;
  log::SetSink([&](std::string_view l) { logged += l; });
  TaskGroup g;
  g.Spawn(rt.GetExecutor(), []() -> awaitable<void> {
    throw std::runtime_error("bad\nthing");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen while
    // the arguments of Spawn are evaluated, not inside the task.
    co_return;
  }(), "worker");
  // Waiting first means the task has finished, and its exception has been logged, before the sink
  // is removed and the text is read.
  rt.RunBlocking(g.Wait());
  log::SetSink(nullptr);
  EXPECT_NE(logged.find("task worker ended with an exception: bad\\nthing"), std::string::npos) << logged;
}

TEST(Channel, DeliversInOrderAndCloses) {
  Runtime rt(4);
  // With room for 4 values and 1000 to send, the sender has to wait for the receiver again and
  // again, so the wake-ups in both directions are used.
  Channel<std::string> ch(rt.GetExecutor(), 4);
  TaskGroup g;
  g.Spawn(rt.GetExecutor(), [](Channel<std::string>* c) -> awaitable<void> {
    for (int i = 0; i < 1000; ++i) co_await c->Send(std::to_string(i));
    // Closing right after the last Send may leave values in the buffer; the receiver still gets
    // them before nullopt, which is why the count must reach 1000.
    c->Close();
  }(&ch));
  int n = rt.RunBlocking([](Channel<std::string>* c) -> awaitable<int> {
    int got = 0;
    while (auto v = co_await c->Receive()) {
      EXPECT_EQ(*v, std::to_string(got));
      ++got;
    }
    co_return got;
  }(&ch));
  EXPECT_EQ(n, 1000);
  EXPECT_FALSE(ch.TrySend("x"));
  // The receiver can see the end while the sending task is still finishing, and that task has a
  // raw pointer to ch.
  rt.RunBlocking(g.Wait());
}

TEST(Channel, ReceiveOrTimeout) {
  Runtime rt(2);
  Channel<int> ch(rt.GetExecutor(), 1);
  auto r = rt.RunBlocking([](Channel<int>* c) -> awaitable<int> {
    auto recv = c->Receive();
    auto sleep = SleepFor(5ms);
    // The operator cancels the side that loses. Index 1 means the sleep won; the cancelled Receive
    // has then taken its signal off the channel's list, so the later TrySend and TryReceive work
    // as on an unused channel.
    auto v = co_await (std::move(recv) || std::move(sleep));
    co_return static_cast<int>(v.index());
  }(&ch));
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.TryReceive(), 5);
}

// A shutting-down io_context destroys waiting frames in no set order, so the object owning a
// channel or a context can be gone before a frame still waiting on it; and a frame can start
// after its owner is gone (ASan sees a freed owner otherwise).
TEST(Shutdown, WaitersOutliveTheOwnerOfTheirChannelOrContext) {
  // One channel will be filled and the other left empty, so that a Send and a Receive both have
  // something to wait for.
  struct Owner {
    explicit Owner(Executor ex) : full(ex, 1), empty(ex, 1), cancel(WithCancel(Context::Background())) {}
    Channel<int> full, empty;
    std::pair<Context, CancelFunc> cancel;
    TaskGroup group;
  };
  for (bool startFirst : {true, false}) {
    SCOPED_TRACE(startFirst ? "waiting when the owner goes" : "started after the owner went");
    std::optional<asio::io_context> io(std::in_place);
    auto owner = std::make_unique<Owner>(io->get_executor());
    // Fills the single place, so Send(2) below has to wait.
    ASSERT_TRUE(owner->full.TrySend(1));
    asio::co_spawn(*io, owner->full.Send(2), asio::detached);
    asio::co_spawn(*io, owner->empty.Receive(), asio::detached);
    asio::co_spawn(*io, owner->cancel.first.Wait() || owner->empty.Receive(), asio::detached);
    owner->group.Spawn(io->get_executor(), SleepFor(1h));
    asio::co_spawn(*io, owner->group.Wait(), asio::detached);
    if (startFirst) {
      // Runs what is ready without blocking, which brings each frame to its wait. A size still at
      // 1 shows that the second value has not got in.
      io->poll();
      EXPECT_EQ(owner->full.Size(), 1u);
    }
    owner.reset();
    // In the second round the frames run for the first time here, after the owner is gone. This
    // works because Send and Receive hand the shared state to the frame when they are called.
    io->poll();
    // Has to be alive while io.reset() destroys the waiting frames: a Channel sends no wake-ups
    // during a context shutdown.
    ContextShutdownScope scope;
    io.reset();
  }
}

TEST(Runtime, RunInPoolReturnsOnCallerExecutor) {
  Runtime rt(2);
  int v = rt.RunBlocking([]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // The function runs on the pool, and the coroutine must then continue on the executor it had
    // before.
    int r = co_await RunInPool([] { return 41 + 1; });
    EXPECT_TRUE(ex == co_await asio::this_coro::executor);
    co_return r;
  }());
  EXPECT_EQ(v, 42);
}


TEST(Runtime, ConnectionContextsEachRunOnOneThreadOfTheirOwn) {
  Runtime rt(2);
  IoPool& pool = rt.Connections();
  ASSERT_GE(pool.Size(), 1u);
  EXPECT_EQ(&pool, &rt.Connections());
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(pool.Size());
  std::atomic<size_t> left{pool.Size() * 20};
  for (size_t round = 0; round < 20; ++round) {
    for (size_t i = 0; i < pool.Size(); ++i) {
      // The test counts on Next giving out the contexts in a fixed turn, so that position i means
      // the same context in each of the 20 rounds. i is copied because the handler runs after the
      // loop has moved on.
      asio::post(pool.Next(), [&, i] {
        std::lock_guard lk(mu);
        seen[i].insert(std::this_thread::get_id());
        // Counted down after the insert, since seen is read without the lock once left is 0.
        --left;
      });
    }
  }
  while (left > 0) std::this_thread::sleep_for(1ms);
  std::set<std::thread::id> all;
  for (const auto& s : seen) {
    EXPECT_EQ(s.size(), 1u);
    all.insert(s.begin(), s.end());
  }
  // One thread per context, and as many different threads as contexts, together mean that no two
  // contexts share a thread.
  EXPECT_EQ(all.size(), pool.Size());
}

// The parameter keeps the group alive from inside its own task, so the group is destroyed with the
// last such frame. use_tuple makes a cancelled wait return instead of throw.
awaitable<void> HoldGroup([[maybe_unused]] std::shared_ptr<TaskGroup> keep) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(use_tuple);
}

// Tasks left waiting on both the I/O context and the connection contexts when the runtime goes:
// the last one dropped cancels a group whose strands lie on the other contexts, which must all
// still be there (ASan would see a freed context otherwise).
TEST(Runtime, WorkLeftOnEveryContextIsDroppedSafely) {
  for (int round = 0; round < 3; ++round) {
    Runtime rt(2);
    auto g = std::make_shared<TaskGroup>();
    for (size_t i = 0; i < rt.Connections().Size(); ++i) g->Spawn(rt.Connections().Next(), HoldGroup(g));
    g->Spawn(rt.GetExecutor(), HoldGroup(g));
    while (g->Size() < rt.Connections().Size() + 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // From here on only the waiting frames own the group, so it is the destruction of rt at the
    // end of the round that releases it.
    g.reset();
  }
}

}  // namespace
}  // namespace karvel

#include "base/conn.h"

namespace karvel {
namespace {

TEST(Conn, TcpEchoAndCloseFromAnotherThread) {
  Runtime rt(4);
  auto l = TcpListener::Listen(rt.GetExecutor(), "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  // Shared, because the coroutine and later the closing thread each need the listener to stay
  // alive.
  std::shared_ptr<TcpListener> listener(std::move(*l));
  std::string addr = listener->Addr();
  auto got = rt.RunBlocking([](std::shared_ptr<TcpListener> ln, std::string a) -> awaitable<std::string> {
    // One coroutine can dial first and accept afterwards because the system completes the
    // connection in the listen queue, before Accept is called.
    auto c = co_await TcpConn::Dial(a, std::chrono::milliseconds(2000));
    EXPECT_TRUE(c);
    auto s = co_await ln->Accept();
    EXPECT_TRUE(s);
    std::string msg = "hello";
    co_await (*c)->Write(asio::buffer(msg));
    (*c)->Close();
    std::string out;
    char buf[16];
    // TCP keeps no message boundaries, so "hello" may arrive in pieces. Reading goes on until the
    // peer's Close shows up as ErrEOF, which must come after the data.
    for (;;) {
      auto n = co_await (*s)->Read(asio::buffer(buf));
      if (!n) {
        EXPECT_TRUE(n.error() == ErrEOF());
        break;
      }
      out.append(buf, *n);
    }
    co_return out;
  }(listener, addr));
  EXPECT_EQ(got, "hello");
  // A pending accept ends when the listener is closed from another thread.
  std::thread closer([listener] {
    // Gives the Accept below time to be really waiting when Close comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listener->Close();
  });
  auto r = rt.RunBlocking(listener->Accept());
  closer.join();
  EXPECT_FALSE(r);
  auto bad = rt.RunBlocking(TcpConn::Dial("127.0.0.1", std::chrono::milliseconds(100)));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("missing port in address"), std::string::npos);
}

TEST(Conn, SplitHostPort) {
  EXPECT_EQ(SplitHostPort("[::1]:80")->first, "::1");
  EXPECT_EQ(SplitHostPort("a.b:8080")->second, "8080");
  // An empty host is valid and differs from a failure. "::1:80" fails because without brackets the
  // port cannot be told from the address, and "[::1]" because it has no port.
  EXPECT_EQ(SplitHostPort(":1080")->first, "");
  EXPECT_FALSE(SplitHostPort("::1:80"));
  EXPECT_FALSE(SplitHostPort("[::1]"));
  EXPECT_EQ(JoinHostPort("::1", 5), "[::1]:5");
}

}  // namespace
}  // namespace karvel
