/*
 * Carries many byte streams over one connection: a stream's writes are cut into frames tagged with
 * its id, and a single receive task decodes incoming frames and hands their data to the matching
 * stream. The session's mu_ guards the stream map, the streams' own state, the shared receive room
 * and the chunk pool, and no coroutine suspends while holding it. Waiting is done on one-slot
 * signal channels, where a wake-up is merely a hint and the waiter looks at the state again.
 * Streams hold the session and the session's map holds the streams, so closing has to break that
 * cycle. Two timer tasks send keep-alives and end a session whose peer has gone silent.
 */
#include "relay/mux/session.h"

#include <algorithm>
#include <cstring>

#include "base/context.h"
#include "relay/util/io.h"

namespace karvel::relay::mux {

namespace {
// Spent chunks kept for reuse per session: enough for the data in flight while readers keep up,
// without holding on to the whole receive room after a burst. An idle session lets them all go.
constexpr std::size_t kPoolMax = 32;
// Room to read behind a partly received frame, so one read usually brings several frames.
constexpr std::size_t kReadSlack = 65536;
// Frames of one stream that go out together, in one write on the connection.
constexpr std::size_t kWriteBatch = 4;

// A closed signal channel is an ordinary wake-up here: the waiter loops and learns from the state
// flags why it was woken. Other errors are treated as a cancelled wait.
bool ChannelClosed(const ErrorCode& ec) { return ec == asio::experimental::error::channel_closed; }
}  // namespace

Config DefaultConfig() { return Config{}; }

Status VerifyConfig(const Config& c) {
  if (c.Version != 1 && c.Version != 2) return Fail("unsupported protocol version");
  if (c.KeepAliveInterval.count() <= 0) return Fail("keep-alive interval must be positive");
  if (c.KeepAliveTimeout < c.KeepAliveInterval) return Fail("keep-alive timeout must be larger than keep-alive interval");
  if (c.MaxFrameSize <= 0) return Fail("max frame size must be positive");
  // WriteFrame narrows each frame's length to 16 bits for the header, so a larger frame could not
  // be described.
  if (c.MaxFrameSize > 65535) return Fail("max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer <= 0) return Fail("max receive buffer must be positive");
  if (c.MaxStreamBuffer <= 0) return Fail("max stream buffer must be positive");
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer) return Fail("max stream buffer must not be larger than max receive buffer");
  if (c.AcceptBacklog <= 0) return Fail("accept backlog must be positive");
  return {};
}

const Error& ErrGoAway() {
  static const Error e = Error::New("stream id overflows, should start a new connection");
  return e;
}

const Error& ErrTimeout() {
  static const Error e = Error::New("timeout", ErrorOpts{.timeout = true, .temporary = true});
  return e;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> sess, uint32_t id, Executor ex)
    : sess_(std::move(sess)), id_(id), readSig_(ex, 1), writeSig_(ex, 1) {
  // Until the first window update arrives, the peer is assumed to grant as much as this side's own
  // configuration does.
  peerWindow_ = static_cast<uint32_t>(sess_->conf_.MaxStreamBuffer);
}

Stream::~Stream() = default;

// A connection that simply ended is no clean end for a stream the peer had not closed.
Error Stream::DeadError() const {
  Error e = sess_->DeadError();
  if (e == ErrEOF()) return util::ErrUnexpectedEOF();
  return e;
}

// True when the session died before the peer's FIN arrived, so what was read may not be everything
// the peer meant to send.
awaitable<bool> Stream::EndedWithLoss() {
  std::lock_guard lk(sess_->mu_);
  co_return sessionDead_ && !finReceived_;
}

std::string Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
std::string Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

awaitable<Result<std::size_t>> Stream::Read(asio::mutable_buffer buf) {
  auto* out = static_cast<uint8_t*>(buf.data());
  // While this read waits, the receive task may copy data straight into buf; whatever way the
  // read ends (even a frame destroyed unresumed), buf is withdrawn first.
  struct Withdraw {
    Stream* s;
    // Set under mu_ together with waitBuf_, and cleared wherever Read withdraws the buffer itself,
    // so the destructor acts just on a wait that was abandoned.
    bool armed = false;
    ~Withdraw() {
      if (!armed) return;
      std::lock_guard lk(s->sess_->mu_);
      s->waitBuf_ = nullptr;
      s->waitCap_ = 0;
      s->direct_ = 0;
    }
  } withdraw{this};
  for (;;) {
    std::size_t n = 0;
    std::optional<WindowUpdate> update;
    std::optional<Error> fail;
    {
      std::lock_guard lk(sess_->mu_);
      // Back from a wait: take the count of bytes copied into buf and withdraw it under the same
      // lock, so the receive task cannot write to it after Read returns. The count may be zero,
      // for example after a FIN, and then the checks below decide.
      if (withdraw.armed) {
        n = direct_;
        waitBuf_ = nullptr;
        waitCap_ = direct_ = 0;
        readWaiting_ = false;
        withdraw.armed = false;
      }
      // The order of these checks matters. Bytes already handed over win even over a local close;
      // buffered data comes before the peer's FIN, so nothing sent ahead of it is lost; and a FIN
      // comes before a dead session, so a finished stream still ends with a clean EOF.
      if (n > 0) {
        // Handed over while waiting.
      } else if (closed_) {
        fail = util::ErrClosedPipe();
      } else if (buf.size() == 0) {
        co_return std::size_t{0};
      } else if (buffered_ > 0) {
        // Gathers from as many chunks as buf can take. With 30 and 50 bytes buffered in two chunks
        // and a 60-byte buf, it empties the first, takes 30 from the second and leaves begin
        // advanced by 30 there.
        while (n < buf.size() && !chunks_.empty()) {
          auto& c = chunks_.front();
          const std::size_t k = std::min<std::size_t>(c.end - c.begin, buf.size() - n);
          std::memcpy(out + n, c.data.get() + c.begin, k);
          c.begin += static_cast<uint32_t>(k);
          n += k;
          if (c.begin == c.end) {
            sess_->GiveChunk(std::move(c.data));
            chunks_.pop_front();
          }
        }
        buffered_ -= n;
        // Bytes handed over directly never took any room, so this branch alone gives some back.
        sess_->ReturnRoom(n);
      } else if (finReceived_) {
        fail = ErrEOF();
      } else if (sessionDead_) {
        fail = DeadError();
      } else {
        // Publishing the buffer and the waiting flag under the lock that just found the stream
        // empty means a frame arriving before the wait begins is not missed: its signal stays in
        // the channel's one slot.
        readWaiting_ = true;
        waitBuf_ = out;
        waitCap_ = buf.size();
        direct_ = 0;
        withdraw.armed = true;
      }
      if (n > 0 && sess_->version_ == 2) {
        numRead_ += static_cast<uint32_t>(n);
        readSinceUpdate_ += static_cast<uint32_t>(n);
        // Consumption is reported once half the stream buffer has been read since the last report,
        // not on each read. With a MaxStreamBuffer of 65536, an update goes out after 32768 bytes,
        // while the sender still has window left to use.
        if (readSinceUpdate_ >= static_cast<uint32_t>(sess_->conf_.MaxStreamBuffer / 2) && !sessionDead_) {
          // The update carries the running total, which wraps at 32 bits, rather than the bytes
          // since the last one.
          update = WindowUpdate{numRead_, static_cast<uint32_t>(sess_->conf_.MaxStreamBuffer)};
          readSinceUpdate_ = 0;
        }
      }
    }
    if (fail) co_return Fail(*fail);
    if (n > 0) {
      if (update) {
        uint8_t b[kUpdSize];
        PutWindowUpdate(std::span<uint8_t, kUpdSize>(b, kUpdSize), *update);
        // A failed update ends the session; the bytes read stand.
        (void)co_await sess_->WriteFrame(kCmdUPD, id_, ByteSpan(b, kUpdSize));
      }
      co_return n;
    }
    auto [ec] = co_await readSig_.async_receive(use_tuple);
    if (ec && !ChannelClosed(ec)) {
      // The wait was cancelled: bytes handed over meanwhile are still this read's.
      std::lock_guard lk(sess_->mu_);
      const std::size_t got = direct_;
      waitBuf_ = nullptr;
      waitCap_ = direct_ = 0;
      readWaiting_ = false;
      withdraw.armed = false;
      if (got > 0) co_return got;
      co_return Fail(util::ErrClosedPipe());
    }
  }
}

awaitable<Result<std::size_t>> Stream::Write(asio::const_buffer buf) {
  const auto* p = static_cast<const uint8_t*>(buf.data());
  // One pass hands WriteFrame at most this much, which is what writeBuf_ is sized to hold.
  const std::size_t batch = kWriteBatch * static_cast<std::size_t>(sess_->conf_.MaxFrameSize);
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = std::min(batch, buf.size() - done);
    bool wait = false;
    {
      std::lock_guard lk(sess_->mu_);
      if (closed_ || finSent_) co_return Fail(util::ErrClosedPipe());
      if (sessionDead_) co_return Fail(DeadError());
      if (sess_->version_ == 2) {
        // What the peer has not reported consumed yet; it may run ahead of numWritten_ briefly.
        const int64_t inflight = std::max<int32_t>(0, static_cast<int32_t>(numWritten_ - peerConsumed_));
        const int64_t win = static_cast<int64_t>(peerWindow_) - inflight;
        if (win <= 0) {
          wait = true;
        } else {
          n = std::min<std::size_t>(n, static_cast<std::size_t>(win));
          // The window is claimed before the lock is released, so another writer on this stream
          // cannot count the same space again.
          numWritten_ += static_cast<uint32_t>(n);
        }
      }
    }
    if (wait) {
      auto [ec] = co_await writeSig_.async_receive(use_tuple);
      if (ec && !ChannelClosed(ec)) co_return Fail(util::ErrClosedPipe());
      // A wake-up does not promise window space: the stream may have been closed or the signal may
      // be stale, so all conditions are checked again.
      continue;
    }
    auto w = co_await sess_->WriteFrame(kCmdPSH, id_, ByteSpan(p + done, n));
    // A connection that ended in the middle of a write is reported as an unexpected EOF, as
    // DeadError does. Bytes sent in earlier passes are not reported on failure.
    if (!w) co_return Fail(w.error() == ErrEOF() ? util::ErrUnexpectedEOF() : w.error());
    done += n;
  }
  co_return done;
}

// Ends the sending direction only; reading goes on. A second call succeeds without sending another
// FIN.
awaitable<Status> Stream::CloseWrite() {
  {
    std::lock_guard lk(sess_->mu_);
    if (closed_) co_return Fail(util::ErrClosedPipe());
    if (finSent_) co_return Status{};
    if (sessionDead_) co_return Fail(DeadError());
    finSent_ = true;
  }
  // Wakes a Write that is waiting for window, which then sees finSent_ and fails instead of
  // waiting for an update.
  writeSig_.close();
  co_return co_await sess_->WriteFrame(kCmdFIN, id_, {});
}

// Drops unread data and takes the stream out of the map, so frames that still arrive for its id
// find no stream and are ignored. Repeated calls do nothing.
Status Stream::Close() {
  std::shared_ptr<Stream> self;  // outlives the lock: the map may hold the last reference
  bool sendFin = false;
  {
    std::lock_guard lk(sess_->mu_);
    if (closed_) return {};
    closed_ = true;
    if (!finSent_ && !sessionDead_) sendFin = finSent_ = true;
    for (auto& c : chunks_) sess_->GiveChunk(std::move(c.data));
    chunks_.clear();
    // Unread bytes still count against the session's room. Without giving them back, closing
    // streams early would in time stop the receive loop for all the others.
    sess_->ReturnRoom(buffered_);
    buffered_ = 0;
    auto it = sess_->streams_.find(id_);
    if (it != sess_->streams_.end() && it->second.get() == this) {
      self = std::move(it->second);
      sess_->streams_.erase(it);
    }
  }
  readSig_.close();
  writeSig_.close();
  if (sendFin) {
    auto sess = sess_;
    const uint32_t id = id_;
    // Close is not a coroutine, so the FIN is sent by a task of its own. The session and id are
    // passed as arguments, which the coroutine frame keeps; captures would die with the temporary
    // lambda.
    sess->tasks_.Spawn(
        sess->ex_,
        [](std::shared_ptr<Session> s, uint32_t sid) -> awaitable<void> {
          (void)co_await s->WriteFrame(kCmdFIN, sid, {});
        }(sess, id),
        "mux stream close");
  }
  return {};
}

// ---- Session ----

Session::Session(Executor ex, std::shared_ptr<Conn> conn, Config conf, bool client)
    : ex_(ex),
      conn_(std::move(conn)),
      conf_(conf),
      version_(static_cast<uint8_t>(conf.Version)),
      chunkSize_(static_cast<std::size_t>(conf.MaxFrameSize)),
      room_(conf.MaxReceiveBuffer),
      nextID_(client ? 1 : 0),
      roomSig_(ex, 1),
      accepts_(ex, static_cast<std::size_t>(conf.AcceptBacklog)) {
  // Room for a full batch of frames with their headers, allocated once and reused by each
  // WriteFrame under writeMu_.
  writeBuf_.resize(kWriteBatch * (kHeaderSize + static_cast<std::size_t>(conf.MaxFrameSize)));
  readBuf_.resize(kHeaderSize + kMaxFrameData + kReadSlack);
}

// A no-op if the session was closed before, since CloseWith acts just the first time.
Session::~Session() { CloseWith(util::ErrClosedPipe()); }

Result<std::shared_ptr<Session>> Session::Make(Executor ex, std::shared_ptr<Conn> conn, const Config* conf, bool client) {
  Config c = conf ? *conf : DefaultConfig();
  if (auto v = VerifyConfig(c); !v) return Fail(v.error());
  if (!conn) return Fail("nil connection");
  std::shared_ptr<Session> s(new Session(ex, std::move(conn), c, client));
  // Starting is separate from construction because Start calls shared_from_this, which needs a
  // shared_ptr that already owns the session.
  s->Start();
  return s;
}

Result<std::shared_ptr<Session>> Session::Client(Executor ex, std::shared_ptr<Conn> conn, const Config* conf) {
  return Make(ex, std::move(conn), conf, true);
}

Result<std::shared_ptr<Session>> Session::Server(Executor ex, std::shared_ptr<Conn> conn, const Config* conf) {
  return Make(ex, std::move(conn), conf, false);
}

void Session::Start() {
  auto self = shared_from_this();
  // A receive task dropped unfinished (its context shutting down) lets go of the streams, which
  // hold the session: a session never closed would otherwise never be freed.
  tasks_.Spawn(
      ex_,
      [](std::shared_ptr<Session> s) -> awaitable<void> {
        struct Dropped {
          Session* s;
          bool finished = false;
          ~Dropped() {
            // Unwinding an unfinished coroutine frame cannot await anything, so this path merely
            // releases the references.
            if (!finished) s->DropStreams();
          }
        } dropped{s.get()};
        co_await s->RecvLoop();
        dropped.finished = true;
      }(self),
      "mux receive");
  tasks_.Spawn(ex_, [](std::shared_ptr<Session> s) -> awaitable<void> { co_await s->KeepAliveLoop(); }(self), "mux keep-alive");
  tasks_.Spawn(ex_, [](std::shared_ptr<Session> s) -> awaitable<void> { co_await s->CheckLoop(); }(self), "mux receive check");
}

bool Session::IsClosed() const { return closedFlag_.load(); }

std::size_t Session::NumStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

std::size_t Session::BufferedBytes() const {
  std::lock_guard lk(mu_);
  // The sum over all streams of bytes received but not yet read; data copied straight into a
  // waiting reader is not counted.
  return static_cast<std::size_t>(conf_.MaxReceiveBuffer - room_);
}

void Session::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lk(mu_);
  // AcceptStream reads the deadline once when it begins, so a change does not affect an accept
  // already waiting.
  deadline_ = deadline;
}

void Session::SetNextStreamIDForTest(uint32_t id) {
  std::lock_guard lk(mu_);
  // OpenStream adds 2 before using the counter: passing 7 stores 5, and the next stream gets 7.
  nextID_ = id - 2;
}

void Session::DropStreams() {
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    closedFlag_.store(true);
    // The references are moved out under the lock but released after it, so stream destructors do
    // not run while mu_ is held.
    streams.swap(streams_);
  }
  // Nobody can be woken any more: the queue is only emptied.
  auto queued = accepts_.Discard();
}

Status Session::Close() {
  CloseWith(util::ErrClosedPipe());
  return {};
}

// The first caller's reason stands and later calls return at once. State is changed under the lock
// first and the signals are closed afterwards, so each woken reader or writer already sees
// sessionDead_.
void Session::CloseWith(const Error& reason) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    reason_ = reason;
    closedFlag_.store(true);
    for (auto& [id, s] : streams_) {
      s->sessionDead_ = true;
      // Keeps the streams alive until their signals are closed below, even when the map held the
      // last reference.
      streams.push_back(std::move(s));
    }
    streams_.clear();
  }
  for (auto& s : streams) {
    s->readSig_.close();
    s->writeSig_.close();
  }
  accepts_.Close();
  // Streams nobody accepted hold the session and their data: let both go.
  while (auto s = accepts_.TryReceive()) {
    std::lock_guard lk(mu_);
    Stream& st = **s;
    st.closed_ = true;
    for (auto& c : st.chunks_) GiveChunk(std::move(c.data));
    st.chunks_.clear();
    ReturnRoom(st.buffered_);
    st.buffered_ = 0;
  }
  roomSig_.close();
  (void)conn_->Close();
  tasks_.Cancel();
}

// reason_ is set once, before closedFlag_, so whoever sees the flag may read it without the lock.
Error Session::DeadError() const {
  // DropStreams sets the flag without a reason, hence the second test and the fallback.
  if (closedFlag_.load() && reason_) return *reason_;
  return util::ErrClosedPipe();
}

awaitable<void> Session::Wait() { co_await tasks_.Wait(); }

// Needs mu_ held. A reused chunk still contains old bytes, so only the range between a chunk's
// begin and end may be read.
std::unique_ptr<uint8_t[]> Session::TakeChunk() {
  if (!pool_.empty()) {
    auto c = std::move(pool_.back());
    pool_.pop_back();
    return c;
  }
  return std::make_unique_for_overwrite<uint8_t[]>(chunkSize_);
}

void Session::GiveChunk(std::unique_ptr<uint8_t[]> c) {
  // Past the pool's limit the chunk is simply freed when c goes out of scope.
  if (c && pool_.size() < kPoolMax) pool_.push_back(std::move(c));
}

// Needs mu_ held. Several frames may arrive before the reader runs. If it waits with a 100-byte
// buffer and frames of 40 and 80 bytes come, the first goes in whole, 60 bytes of the second fill
// the buffer, and the last 20 are buffered and charged to the room.
void Session::Push(Stream& s, ByteSpan data) {
  std::size_t off = 0;
  // A reader waits with an empty stream: its buffer takes what fits, the rest is buffered.
  if (s.waitBuf_ && s.buffered_ == 0) {
    off = std::min(data.size(), s.waitCap_ - s.direct_);
    std::memcpy(s.waitBuf_ + s.direct_, data.data(), off);
    s.direct_ += off;
    if (s.direct_ == s.waitCap_) s.waitBuf_ = nullptr;
  }
  const std::size_t rest = data.size() - off;
  while (off < data.size()) {
    // A new chunk is started only when the last one is full, so many small frames share a chunk
    // instead of taking one each.
    if (s.chunks_.empty() || s.chunks_.back().end == chunkSize_) s.chunks_.push_back(Stream::Chunk{TakeChunk(), 0, 0});
    auto& c = s.chunks_.back();
    const std::size_t k = std::min(chunkSize_ - c.end, data.size() - off);
    std::memcpy(c.data.get() + c.end, data.data() + off, k);
    c.end += static_cast<uint32_t>(k);
    off += k;
  }
  s.buffered_ += rest;
  // May take the room below zero, because a frame is accepted whole whenever any room is left.
  // RecvLoop checks before each frame, so the excess is less than one frame's data.
  room_ -= static_cast<int64_t>(rest);
}

void Session::ReturnRoom(std::size_t n) {
  if (n == 0) return;
  const bool paused = room_ <= 0;
  room_ += static_cast<int64_t>(n);
  // Signals only on the change from used up to available. From -50, returning 30 wakes nobody;
  // returning 30 more brings the room to 10 and resumes the receive loop.
  if (paused && room_ > 0) roomSig_.try_send(ErrorCode{});
}

awaitable<Status> Session::WriteFrame(uint8_t cmd, uint32_t sid, ByteSpan data) {
  if (closedFlag_.load()) co_return Fail(DeadError());
  // One writer at a time: frames from different streams share writeBuf_ and must not mix on the
  // connection.
  if (!co_await writeMu_.Lock()) co_return Fail(util::ErrClosedPipe());
  util::AsyncUnlock unlock(writeMu_);
  // The session may have closed while this call waited for its turn.
  if (closedFlag_.load()) co_return Fail(DeadError());
  // Data beyond one frame's worth becomes several frames, all sent with one write.
  const std::size_t frame = static_cast<std::size_t>(conf_.MaxFrameSize);
  std::size_t off = 0, at = 0;
  // Runs at least once, so commands without data still send a bare header. With a MaxFrameSize of
  // 32768, 100000 bytes become three full frames and one of 1696. Data must not exceed kWriteBatch
  // full frames, or it would overrun writeBuf_.
  do {
    const std::size_t n = std::min(frame, data.size() - off);
    PutHeader(std::span<uint8_t, kHeaderSize>(writeBuf_.data() + at, kHeaderSize), version_, cmd,
              static_cast<uint16_t>(n), sid);
    if (n > 0) std::memcpy(writeBuf_.data() + at + kHeaderSize, data.data() + off, n);
    off += n;
    at += kHeaderSize + n;
  } while (off < data.size());
  auto w = co_await conn_->Write(asio::buffer(writeBuf_.data(), at));
  if (!w) {
    if (closedFlag_.load()) co_return Fail(DeadError());
    // Part of a frame may have left: nothing after it could be understood.
    CloseWith(w.error());
    co_return Fail(w.error());
  }
  co_return Status{};
}

awaitable<void> Session::RecvLoop() {
  std::size_t start = 0, end = 0;
  for (;;) {
    // Reading pauses while the receive room is used up.
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return;
        if (room_ > 0) break;
      }
      // Waits outside the lock, since ReturnRoom's callers need it to free room. When the session
      // closes, the closed channel ends the wait and the next pass sees closed_.
      auto [ec] = co_await roomSig_.async_receive(use_tuple);
      if (ec && !ChannelClosed(ec)) co_return;
    }
    auto d = DecodeFrame(ByteSpan(readBuf_.data() + start, end - start), version_);
    if (!d) {
      CloseWith(d.error());
      co_return;
    }
    if (!*d) {
      // No complete frame is left, so the partial one moves to the front to make the most space
      // for the next read.
      if (start > 0) {
        std::memmove(readBuf_.data(), readBuf_.data() + start, end - start);
        end -= start;
        start = 0;
      }
      auto n = co_await conn_->Read(asio::buffer(readBuf_.data() + end, readBuf_.size() - end));
      if (!n) {
        CloseWith(n.error());
        co_return;
      }
      end += *n;
      continue;
    }
    // Any decoded frame counts as a sign of life for CheckLoop, including a keep-alive that
    // carries nothing.
    dataReady_.store(true, std::memory_order_relaxed);
    if (!co_await Handle(**d)) co_return;
    // The frame is released only after Handle is done, so readBuf_ is not shifted or refilled
    // while its data is in use.
    start += (*d)->consumed;
  }
}

awaitable<bool> Session::Handle(const Frame& f) {
  switch (f.cmd) {
    case kCmdNOP:
      co_return true;
    case kCmdSYN: {
      std::shared_ptr<Stream> s;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        // A repeated SYN for a stream that is still open is ignored, leaving that stream and its
        // data untouched.
        if (streams_.contains(f.sid)) co_return true;
        s.reset(new Stream(shared_from_this(), f.sid, ex_));
        streams_.emplace(f.sid, s);
      }
      // A full backlog holds the connection back until someone accepts.
      co_return co_await accepts_.Send(std::move(s));
    }
    case kCmdFIN: {
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(f.sid); it != streams_.end()) {
        it->second->finReceived_ = true;
        // If a signal is already pending the send fails harmlessly, because the reader will look
        // at finReceived_ on that wake-up.
        it->second->readSig_.try_send(ErrorCode{});
      }
      co_return true;
    }
    case kCmdPSH: {
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(f.sid); it != streams_.end() && !f.data.empty()) {
        Stream& st = *it->second;
        Push(st, f.data);
        dataSince_.store(true, std::memory_order_relaxed);
        // Only a reader that found nothing waits; one that is busy finds the data when it looks.
        if (st.readWaiting_) {
          st.readWaiting_ = false;
          st.readSig_.try_send(ErrorCode{});
        }
      }
      co_return true;
    }
    case kCmdUPD: {
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(f.sid); it != streams_.end()) {
        auto u = ParseWindowUpdate(std::span<const uint8_t, kUpdSize>(f.data.data(), kUpdSize));
        it->second->peerConsumed_ = u.consumed;
        // The peer may change its window with each update, and the new value takes effect at the
        // writer's next check.
        it->second->peerWindow_ = u.window;
        it->second->writeSig_.try_send(ErrorCode{});
      }
      co_return true;
    }
    default:
      CloseWith(ErrInvalidProtocol());
      co_return false;
  }
}

awaitable<void> Session::KeepAliveLoop() {
  for (;;) {
    co_await SleepFor(conf_.KeepAliveInterval);
    if (closedFlag_.load()) co_return;
    // No data for a whole interval means the pool is idle. The chunks are swapped into spare,
    // which is declared before the lock and so frees them after mu_ is released.
    if (!dataSince_.exchange(false)) {
      std::vector<std::unique_ptr<uint8_t[]>> spare;
      std::lock_guard lk(mu_);
      spare.swap(pool_);
    }
    (void)co_await WriteFrame(kCmdNOP, 0, {});
  }
}

awaitable<void> Session::CheckLoop() {
  for (;;) {
    co_await SleepFor(conf_.KeepAliveTimeout);
    if (closedFlag_.load()) co_return;
    // Each check covers the time since the last one, so silence is noticed after one to two
    // timeouts. With 30 seconds, a frame at second 1 passes the check at 30, and the session
    // closes at 60.
    if (dataReady_.exchange(false)) continue;
    bool roomLeft;
    {
      std::lock_guard lk(mu_);
      roomLeft = room_ > 0;
    }
    // With the room used up the peer's frames wait in the connection, unread: not its silence.
    if (roomLeft) {
      CloseWith(util::ErrClosedPipe());
      co_return;
    }
  }
}

awaitable<Result<std::shared_ptr<Stream>>> Session::OpenStream() {
  std::shared_ptr<Stream> s;
  uint32_t sid;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(DeadError());
    if (goAway_) co_return Fail(ErrGoAway());
    nextID_ += 2;
    sid = nextID_;
    // True only for 0 and 1, the values reached when the 32-bit counter wraps: a client going from
    // 4294967295 gets 1, a server going from 4294967294 gets 0. goAway_ then refuses all later
    // opens, so ids are not reused.
    if (sid == sid % 2) {
      goAway_ = true;
      co_return Fail(ErrGoAway());
    }
    s.reset(new Stream(shared_from_this(), sid, ex_));
    // Registered before the SYN goes out, so that the peer's first frames for this id already find
    // the stream.
    streams_[sid] = s;
  }
  if (auto w = co_await WriteFrame(kCmdSYN, sid, {}); !w) {
    std::lock_guard lk(mu_);
    // The failed write may have closed the session and emptied the map already, so the entry is
    // removed only if it is still this stream.
    if (auto it = streams_.find(sid); it != streams_.end() && it->second == s) streams_.erase(it);
    co_return Fail(w.error());
  }
  co_return s;
}

awaitable<Result<std::shared_ptr<Stream>>> Session::AcceptStream() {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(DeadError());
    deadline = deadline_;
  }
  std::optional<std::shared_ptr<Stream>> s;
  if (deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    // Whichever finishes first cancels the other; index 1 means the timer ended the wait.
    auto r = co_await (accepts_.Receive() || timer.async_wait(use_tuple));
    if (r.index() == 1) co_return Fail(ErrTimeout());
    s = std::move(std::get<0>(r));
  } else {
    s = co_await accepts_.Receive();
  }
  // A stream may have been taken from the queue just as the session closed; it is dropped here
  // rather than returned dead.
  if (!s || IsClosed()) co_return Fail(DeadError());
  co_return std::move(*s);
}

}  // namespace karvel::relay::mux
