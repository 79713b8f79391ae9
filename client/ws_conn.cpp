/*
 * Implements the connection: dialling and handshake, reads, and a write queue emptied by a chain
 * of handlers on the strand. Each frame leaves through WriteNext, whose completion handler hands
 * over the result and calls WriteNext again until the queue is empty. Two watch coroutines sleep
 * on timers and close the socket when a deadline passes, leaving a flag by which the broken
 * operation reports a time-out. CloseNow stops the watches and fails the queued frames. The queue
 * has a mutex because writers may be on any thread; the deadlines and time-out flags have none and
 * belong to the strand.
 */
#include "client/ws_conn.h"

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/task.h"

namespace karvel::client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using SysError = boost::system::error_code;

namespace {
// An ordinary time that is never reached, so "no deadline" needs no special case in timers or
// comparisons.
constexpr WsConn::Clock::time_point kNever = WsConn::Clock::time_point::max();

// The operation's name leads the text, as in "write: i/o timeout"; the timeout flag lets a caller
// recognise the case without comparing text.
Error IOTimeout(const char* op) {
  return Error::New(std::string(op) + ": i/o timeout", ErrorOpts{.timeout = true, .temporary = true});
}

Error ErrWriteClosed() { return Error::New("write: use of closed network connection"); }
}  // namespace

struct WsConn::Impl {
  Impl(Strand s, tcp::socket sock) : ws(std::move(sock)), readTimer(s), writeTimer(s) {}

  websocket::stream<tcp::socket> ws;
  asio::steady_timer readTimer;
  asio::steady_timer writeTimer;
  // The frames waiting for their turn. draining: a drain runs or is posted on the strand; it
  // ends only with the queue empty, so a frame queued while it runs needs no wake-up.
  std::mutex qmu;
  std::deque<std::shared_ptr<WsConn::WriteReq>> queue;
  bool draining = false;
  // Kept apart from closed and guarded by qmu, so that Enqueue's check and its push are one step.
  // Otherwise a frame could slip in just after the queue was emptied and never get a result.
  bool queueClosed = false;
  Clock::time_point readDeadline = kNever;
  std::optional<Clock::time_point> writeDeadline;
  // The write deadline counts only while this is true, so one left by a finished write cannot
  // close an idle connection.
  bool writing = false;
  // Both flags are set before CloseNow, because the operation it breaks off reads them to name the
  // cause.
  bool readTimedOut = false;
  bool writeTimedOut = false;
  std::atomic<bool> closed{false};
  std::function<void()> onPong;

  void CloseNow() {
    // Closing twice is normal: a write time-out closes the socket, and the failed write's handler
    // then calls this again.
    if (closed.exchange(true)) return;
    SysError ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
    // Wakes both watches; they see closed, end, and let go of the connection they hold.
    readTimer.cancel();
    writeTimer.cancel();
    // The requests are finished outside the lock: Finish may run a callback that queues another
    // frame, and that would lock qmu again on the same thread.
    std::deque<std::shared_ptr<WsConn::WriteReq>> left;
    {
      std::lock_guard lk(qmu);
      queueClosed = true;
      left.swap(queue);
    }
    for (auto& r : left) r->Finish(Fail(ErrWriteClosed()));
  }

  void NudgeWriteTimer() {
    // Only a nearer deadline has to wake the watch. With the timer at kNever and a write due in 2
    // s, it is cancelled and set anew; for a later deadline the watch wakes at the old time and
    // goes back to sleep.
    if (writing && writeDeadline && *writeDeadline < writeTimer.expiry()) writeTimer.cancel();
  }
};

WsConn::WsConn(Strand strand) : strand_(strand) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
WsConn::~WsConn() = default;

namespace {

// self keeps the connection alive while the watch runs.
awaitable<void> ReadWatch(std::shared_ptr<WsConn> /*self*/, WsConn::Impl* I) {
  while (!I->closed) {
    I->readTimer.expires_at(I->readDeadline);
    auto [ec] = co_await I->readTimer.async_wait(use_tuple);
    (void)ec;
    if (I->closed) break;
    // The clock decides, not the wait's result: a cancelled timer and one whose deadline has since
    // moved both lead to another round.
    if (WsConn::Clock::now() >= I->readDeadline) {
      I->readTimedOut = true;
      I->CloseNow();
      break;
    }
  }
}

awaitable<void> WriteWatch(std::shared_ptr<WsConn> /*self*/, WsConn::Impl* I) {
  while (!I->closed) {
    I->writeTimer.expires_at(I->writing && I->writeDeadline ? *I->writeDeadline : kNever);
    auto [ec] = co_await I->writeTimer.async_wait(use_tuple);
    (void)ec;
    if (I->closed) break;
    // Checked afresh after the sleep, as the write may have ended or received another deadline
    // meanwhile.
    if (I->writing && I->writeDeadline && WsConn::Clock::now() >= *I->writeDeadline) {
      I->writeTimedOut = true;
      I->CloseNow();
      break;
    }
  }
}

}  // namespace

awaitable<Result<std::shared_ptr<WsConn>>> WsConn::Dial(Strand strand, DialOptions opts) {
  // One fixed moment covers all steps: if connecting takes 3 s of the default 5 s, the handshake
  // has 2 s left.
  auto deadline = Clock::now() + opts.handshakeTimeout;
  // Zero or less means no limit, not a deadline already passed.
  if (opts.handshakeTimeout.count() <= 0) deadline = kNever;
  std::optional<tcp::socket> sock;
  // A dial hook takes over the whole connect, so the proxy settings are not consulted.
  if (opts.dialHook) {
    auto [dctx, cancel] = WithDeadline(opts.ctx, deadline);
    auto r = co_await opts.dialHook(dctx, "tcp", opts.addr);
    cancel();
    if (!r) co_return Fail(r.error());
    // Move the connection onto our strand.
    SysError ec;
    // Read before release, which leaves the old socket without a descriptor to ask; assign needs
    // to know whether it is IPv4 or IPv6.
    auto protocol = r->local_endpoint(ec).protocol();
    if (ec) co_return Fail(Errorf("dial {}: {}", opts.addr, ec.message()));
    auto fd = r->release(ec);
    if (ec) co_return Fail(Errorf("dial {}: {}", opts.addr, ec.message()));
    sock.emplace(strand);
    sock->assign(protocol, fd, ec);
    if (ec) co_return Fail(Errorf("dial {}: {}", opts.addr, ec.message()));
  } else {
    auto env = opts.env ? opts.env : ProcessEnv();
    auto proxy = ProxyForWebSocket(opts.addr, env);
    // An error in looking up the proxy ends the dial; it does not turn into a direct connection.
    if (!proxy) co_return Fail(proxy.error());
    Result<tcp::socket> r = Fail("not dialled");
    if (*proxy) {
      r = co_await DialHTTPConnect(strand, **proxy, opts.addr, deadline);
    } else {
      r = co_await DialTCP(strand, opts.addr, deadline);
    }
    if (!r) co_return Fail(r.error());
    sock.emplace(std::move(*r));
  }

  // The constructor is private, which rules out make_shared.
  auto conn = std::shared_ptr<WsConn>(new WsConn(strand));
  conn->addr_ = opts.addr;
  conn->impl_ = std::make_unique<Impl>(strand, std::move(*sock));
  Impl* I = conn->impl_.get();
  I->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
  }));
  // The callback is stored in ws, itself part of *I, so the raw pointer stays valid; a shared_ptr
  // to the connection would keep it alive for ever. Beast calls it from within a read, so pongs
  // are noticed only while a Read is under way.
  I->ws.control_callback([I](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && I->onPong) I->onPong();
  });
  {
    // The watches are not running yet, so the handshake has a guard of its own.
    SocketWatchdog dog(strand, I->ws.next_layer(), deadline);
    auto [hec] = co_await I->ws.async_handshake(opts.addr, "/", use_tuple);
    bool fired = dog.Fired();
    dog.Disarm();
    if (hec) {
      I->CloseNow();
      if (fired) co_return Fail(IOTimeout("websocket handshake"));
      co_return Fail(Errorf("websocket: {}", hec.message()));
    }
  }
  // Each watch owns a reference until the connection is closed, so dropping the caller's pointer
  // alone does not end it.
  Spawn(strand, ReadWatch(conn, I), "websocket read deadline");
  Spawn(strand, WriteWatch(conn, I), "websocket write deadline");
  co_return conn;
}

void WsConn::SetReadLimit(std::size_t bytes) { impl_->ws.read_message_max(bytes); }

void WsConn::SetReadDeadline(Clock::time_point t) {
  impl_->readDeadline = t;
  // A later deadline needs no wake-up: if the timer is set for 10 s and the deadline moves to 20
  // s, the watch wakes at 10, finds it is too early and sleeps until 20.
  if (t < impl_->readTimer.expiry()) impl_->readTimer.cancel();
}

void WsConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  impl_->writeDeadline = t;
  impl_->NudgeWriteTimer();
}

void WsConn::SetPongHandler(std::function<void()> fn) { impl_->onPong = std::move(fn); }

awaitable<Result<WsConn::Frame>> WsConn::Read() {
  // Holds the connection while the read is suspended, even if the owner lets go of it.
  auto self = shared_from_this();
  Impl* I = impl_.get();
  beast::flat_buffer buf;
  auto [ec, n] = co_await I->ws.async_read(buf, use_tuple);
  (void)n;
  if (ec) {
    // Asked first, because after the watch has closed the socket ec only says that the read was
    // broken off.
    if (I->readTimedOut) co_return Fail(IOTimeout("read"));
    // The peer closed in an orderly way: code 1000 with reason "bye" reads "websocket: close 1000
    // bye".
    if (ec == websocket::error::closed) {
      auto reason = I->ws.reason();
      co_return Fail(Errorf("websocket: close {} {}", static_cast<int>(reason.code),
                            std::string(reason.reason.data(), reason.reason.size())));
    }
    co_return Fail(Errorf("read: {}", ec.message()));
  }
  co_return Frame{I->ws.got_text(), beast::buffers_to_string(buf.data())};
}

namespace {

// An awaited write. Whichever comes first, the write's end or a cancellation of the wait, resumes
// the waiter, on its own executor; the request may outlive that (a cancelled frame still goes out).
template <typename Handler>
struct AwaitedWrite final : WsConn::WriteReq {
  explicit AwaitedWrite(Handler h) : handler(std::move(h)) {}
  void Finish(Status st) override {
    // The write's end and a cancellation may race on different threads; the exchange lets one of
    // them move the handler out, and the other does nothing.
    if (finished.exchange(true)) return;
    auto ex = asio::get_associated_executor(handler);
    // Posted, not called, so the waiter never runs inside the drain or inside CloseNow's loop.
    asio::post(ex, [h = std::move(handler), st = std::move(st)]() mutable {
      // The cancellation hook goes before the waiter resumes and installs its next one.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(st));
    });
  }
  Handler handler;
  std::atomic<bool> finished{false};
};

// Weak: a hook left in the waiter's slot must not keep the request (and so the waiter) alive.
struct CancelHook {
  std::weak_ptr<WsConn::WriteReq> req;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    // Only the wait ends here. The request stays in the queue with its data, and its later Finish
    // has no effect.
    if (auto r = req.lock()) r->Finish(Fail("write: abandoned"));
  }
};

// Rides in every handler of the drain (the posted start, the write under way). Queued requests
// may hold their connection (an awaiting frame does), so when a shutting-down context destroys
// such a handler without running it, the queue is dropped with it rather than left in a cycle.
struct DrainTicket {
  std::shared_ptr<WsConn> conn;
  explicit DrainTicket(std::shared_ptr<WsConn> c) : conn(std::move(c)) {}
  DrainTicket(DrainTicket&&) noexcept = default;
  DrainTicket& operator=(DrainTicket&&) noexcept = default;
  ~DrainTicket() {
    // A ticket that was moved from or used is empty, so only a handler destroyed without running
    // gets here.
    if (conn) conn->DropQueue();
  }
  // Running the handler uses the ticket up.
  std::shared_ptr<WsConn> Use() { return std::move(conn); }
};

// Finish needs no atomic here, as its callers all run on the strand. The function is moved out
// before the call, so a repeated Finish finds nothing to run.
struct CallbackWrite final : WsConn::WriteReq {
  explicit CallbackWrite(std::function<void(Status)> f) : done(std::move(f)) {}
  void Finish(Status st) override {
    if (!done) return;
    auto f = std::move(done);
    done = nullptr;
    f(std::move(st));
  }
  std::function<void(Status)> done;
};

}  // namespace

awaitable<Status> WsConn::Write(FrameKind kind, std::string data, std::optional<Clock::duration> timeout) {
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [self, kind, timeout](auto handler, std::string data) {
        using H = decltype(handler);
        // Fetched before the handler is moved into the request.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto r = std::make_shared<AwaitedWrite<H>>(std::move(handler));
        r->kind = kind;
        r->data = std::move(data);
        r->timeout = timeout;
        // Installed before Enqueue: once queued, the frame may finish at any moment, and the hook
        // must be there by then to be cleared.
        if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{r});
        self->Enqueue(std::move(r));
      },
      asio::use_awaitable, std::move(data));
}

void WsConn::WriteThen(FrameKind kind, std::string data, std::optional<Clock::duration> timeout,
                       std::function<void(Status)> done) {
  auto r = std::make_shared<CallbackWrite>(std::move(done));
  r->kind = kind;
  r->data = std::move(data);
  r->timeout = timeout;
  Enqueue(std::move(r));
}

void WsConn::Enqueue(std::shared_ptr<WriteReq> r) {
  Impl* I = impl_.get();
  bool start = false;
  {
    std::lock_guard lk(I->qmu);
    if (!I->queueClosed) {
      I->queue.push_back(std::move(r));
      // Decided under the same lock under which WriteNext finds the queue empty and clears
      // draining, so no frame is left behind without a drain.
      start = !I->draining;
      I->draining = true;
    }
  }
  // Still set only if the queue refused it, since push_back moved it away. On the strand, dispatch
  // may run Finish before Enqueue returns.
  if (r) {
    // Closed: the result is handed over on the strand like any other.
    asio::dispatch(strand_, [r = std::move(r)] { r->Finish(Fail(ErrWriteClosed())); });
    return;
  }
  // Outside the lock, because on the strand dispatch can run WriteNext at once, and that locks
  // qmu.
  if (start) asio::dispatch(strand_, [t = DrainTicket(shared_from_this())]() mutable { t.Use()->WriteNext(); });
}

void WsConn::DropQueue() {
  Impl* I = impl_.get();
  // Declared outside the locked block, so the requests are destroyed after qmu is released.
  std::deque<std::shared_ptr<WriteReq>> left;
  {
    std::lock_guard lk(I->qmu);
    I->queueClosed = true;
    I->draining = false;
    left.swap(I->queue);
  }
  // Destroyed, not finished: nobody can be resumed any more.
}

void WsConn::WriteNext() {
  Impl* I = impl_.get();
  std::shared_ptr<WriteReq> r;
  {
    std::lock_guard lk(I->qmu);
    if (I->queue.empty()) {
      I->draining = false;
      return;
    }
    // Once out of the queue, the frame is beyond CloseNow's reach, and its own handler reports why
    // it failed.
    r = std::move(I->queue.front());
    I->queue.pop_front();
  }
  I->writeDeadline = std::nullopt;
  if (r->timeout) I->writeDeadline = Clock::now() + *r->timeout;
  // Set before the nudge, which does nothing while no write is under way.
  I->writing = true;
  I->NudgeWriteTimer();
  // Holding r keeps its data alive until the write ends; asio::buffer below only points at it.
  auto written = [t = DrainTicket(shared_from_this()), r](SysError ec) mutable {
    auto self = t.Use();
    Impl* I = self->impl_.get();
    I->writing = false;
    if (!ec) {
      r->Finish(Status{});
    } else {
      bool timedOut = I->writeTimedOut;
      // This frame's own cause first; the frames behind it then fail as closed.
      r->Finish(Fail(timedOut ? IOTimeout("write") : Errorf("write: {}", ec.message())));
      I->CloseNow();
    }
    // After a failure CloseNow has emptied the queue, so this call merely clears draining.
    self->WriteNext();
  };
  if (r->kind == FrameKind::Ping) {
    // A ping goes out with an empty payload; the request's data is not sent.
    I->ws.async_ping(websocket::ping_data{}, std::move(written));
  } else {
    // A setting of the stream, not of one message, so it is set again for each frame.
    I->ws.text(r->kind == FrameKind::Text);
    I->ws.async_write(asio::buffer(r->data), [w = std::move(written)](SysError ec, std::size_t) mutable { w(ec); });
  }
}

void WsConn::Close() {
  // Posted even when called on the strand, so Closed() may still be false right after Close
  // returns.
  asio::post(strand_, [self = shared_from_this()] { self->impl_->CloseNow(); });
}

bool WsConn::Closed() const { return impl_->closed.load(); }

}  // namespace karvel::client
