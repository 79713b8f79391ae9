#include "session/session.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/log.h"
#include "session/pb/packet.pb.h"

namespace karvel::zeq {

namespace {
using namespace std::chrono_literals;
constexpr auto kMaxWait = 1s;          // the longest single wait for window room or data
constexpr auto kLingerCheck = 100ms;  // how often a closing session looks for acknowledgement progress
// A dialler resends its handshake until answered: first after the initial retransmission timeout
// (at most 1 s), then at twice the last interval, up to the maximum retransmission timeout. A dial
// without deadline gives up once this many handshakes went unanswered (about 35 s by default).
constexpr auto kHandshakeFirstResend = 1s;
constexpr int kHandshakeTries = 6;
// Written data that stays unacknowledged on every carrier for this many maximum retransmission
// timeouts (30 s by default) means the peer is gone: the session ends, and so does a closing
// session's wait for delivery (unless its linger is longer).
constexpr int kSilentRtos = 3;
// What one stored packet costs beyond its data (map node, buffer, bookkeeping), charged against a
// budget of twice the receive window: received packets, however small, never hold more than a
// few times the window in memory. The same budget in packets bounds each carrier's
// acknowledgement heap, which duplicates could otherwise grow without end.
constexpr uint64_t kStoredPacketCost = 256;
// Acknowledged packets whose entry and buffer wait to be reused by the next ones: enough for a
// pass's worth of acknowledgements at a time, little memory (and none once all is acknowledged).
constexpr size_t kPacketPoolSize = 32;

std::chrono::milliseconds Ms(int32_t v) { return std::chrono::milliseconds(v); }

const Error& ErrDecode() {
  static const Error e = Error::New("cannot parse packet: invalid wire-format data");
  return e;
}

// Read and write contexts end by a deadline or by closing.
Error MapDeadline(const Error& e, const Error& deadline) {
  if (e == ErrDeadlineExceeded()) return deadline;
  return ErrSessionClosed();
}

// Steps from a to b going forward (both valid sequence numbers).
int64_t SeqDistance(uint32_t a, uint32_t b) {
  int64_t d = static_cast<int64_t>(b) - static_cast<int64_t>(a);
  if (d < 0) d += 0xFFFFFFFF;
  return d;
}

Status CheckConfig(const Config& c) {
  struct Field {
    const char* name;
    int32_t value;
  };
  const Field positive[] = {
      {"SessionWindowSize", c.SessionWindowSize},
      {"MTU", c.MTU},
      {"MinConnWindowSize", c.MinConnWindowSize},
      {"MaxAckSeqListSize", c.MaxAckSeqListSize},
      {"FlushInterval", c.FlushInterval},
      {"InitialRetransmissionTimeout", c.InitialRetransmissionTimeout},
      {"MaxRetransmissionTimeout", c.MaxRetransmissionTimeout},
      {"SendAckInterval", c.SendAckInterval},
      {"CheckTimeoutInterval", c.CheckTimeoutInterval},
      {"CheckBytesReadInterval", c.CheckBytesReadInterval},
  };
  for (const auto& f : positive) {
    if (f.value <= 0) return Fail(Errorf("invalid session config: {} must be positive, got {}", f.name, f.value));
  }
  if (c.SendBytesReadThreshold < 0) {
    return Fail(Errorf("invalid session config: SendBytesReadThreshold must not be negative, got {}",
                       c.SendBytesReadThreshold));
  }
  return {};
}
}  // namespace

namespace {
char* PutVarint(char* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}
}  // namespace

std::string EncodeDataPacket(uint32_t seq, std::string_view data) {
  std::string out;
  EncodeDataPacketInto(out, seq, data);
  return out;
}

void EncodeDataPacketInto(std::string& out, uint32_t seq, std::string_view data) {
  // Field 1 (sequence_id, varint) and field 2 (data, length-delimited), in field order, as the
  // schema's encoder writes them; one buffer and one copy of the data.
  char head[1 + 5 + 1 + 10];
  char* end = head;
  if (seq != 0) {
    *end++ = 0x08;
    end = PutVarint(end, seq);
  }
  if (!data.empty()) {
    *end++ = 0x12;
    end = PutVarint(end, data.size());
  }
  const size_t headLen = static_cast<size_t>(end - head);
  out.resize(headLen + data.size());  // a reused buffer keeps its room
  std::copy_n(head, headLen, out.data());
  std::copy_n(data.data(), data.size(), out.data() + headLen);
}

Result<SessionPtr> NewSession(Executor ex, AddrPtr localAddr, AddrPtr remoteAddr, std::vector<std::string> localClientIDs,
                              std::vector<std::string> remoteClientIDs, SendWithFunc sendWith, const Config* config) {
  auto merged = MergeConfig(config);
  if (!merged) return Fail(merged.error());
  if (auto st = CheckConfig(*merged); !st) return Fail(st.error());
  if (localClientIDs.empty()) return Fail("session needs at least one local carrier identifier");
  if (!sendWith) return Fail("session needs a send callback");
  // Two owners: the session's own tasks hold the inner handle, its user the outer one. When the
  // user lets go of the last outer handle, the session closes and the tasks let go in turn.
  auto inner = std::shared_ptr<Session>(new Session(std::move(ex), std::move(localAddr), std::move(remoteAddr),
                                                    std::move(localClientIDs), std::move(remoteClientIDs),
                                                    std::move(sendWith), *merged));
  Session* raw = inner.get();
  return SessionPtr(raw, [inner](Session*) mutable {
    auto s = std::move(inner);
    s->ownerGone();
  });
}

void Session::ownerGone() {
  if (IsEstablished()) {
    Close();
    return;
  }
  {
    std::unique_lock lk(mu_);
    if (closing_ || ended_) return;
    closing_ = true;
  }
  closeTasks_.Spawn(strand_, finishClose(shared_from_this()), "session close");
}

Session::Session(Executor ex, AddrPtr localAddr, AddrPtr remoteAddr, std::vector<std::string> localClientIDs,
                 std::vector<std::string> remoteClientIDs, SendWithFunc sendWith, const Config& config)
    : strand_(asio::make_strand(asio::prefer(ex, asio::execution::relationship.continuation))),
      config0_(config),
      localAddr_(std::move(localAddr)),
      remoteAddr_(std::move(remoteAddr)),
      localClientIDs_(std::move(localClientIDs)),
      sendWith_(std::move(sendWith)),
      config_(config),
      remoteClientIDs_(std::move(remoteClientIDs)),
      sendWindowSize_(static_cast<uint32_t>(config.SessionWindowSize)),
      recvWindowSize_(static_cast<uint32_t>(config.SessionWindowSize)),
      sendMtu_(static_cast<uint32_t>(config.MTU)),
      recvMtu_(static_cast<uint32_t>(config.MTU)) {
  sendWindowPacketCount_ = static_cast<double>(sendWindowSize_) / static_cast<double>(sendMtu_);
  bytesReadSentTime_ = bytesReadUpdateTime_ = Clock::now();
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  std::tie(doneCtx_, doneCancel_) = WithCancel(Context::Background());
  std::tie(readCtx_, readCancel_) = WithCancel(ctx_);
  std::tie(writeCtx_, writeCancel_) = WithCancel(ctx_);
}

Session::~Session() {
  cancel_();
  doneCancel_();
}

// ---------------------------------------------------------------------------------------------
// Small state accessors

bool Session::IsClosed() const {
  std::shared_lock lk(mu_);
  return isClosed_;
}

bool Session::IsEstablished() const {
  std::shared_lock lk(mu_);
  return isEstablished_;
}

uint64_t Session::GetBytesRead() const {
  std::shared_lock lk(mu_);
  return bytesRead_;
}

uint32_t Session::bytesInUseLocked() const {
  if (bytesWrite_ <= remoteBytesRead_) return 0;
  return static_cast<uint32_t>(bytesWrite_ - remoteBytesRead_);
}

uint32_t Session::SendWindowUsed() const {
  std::shared_lock lk(mu_);
  return bytesInUseLocked();
}

uint32_t Session::RecvWindowUsed() const {
  std::shared_lock lk(mu_);
  return recvWindowUsed_;
}

uint32_t Session::SendWindowSize() const {
  std::shared_lock lk(mu_);
  return sendWindowSize_;
}

uint32_t Session::SendMtu() const {
  std::shared_lock lk(mu_);
  return sendMtu_;
}

std::vector<std::shared_ptr<Connection>> Session::Connections() const {
  std::shared_lock lk(mu_);
  return connList_;
}

uint64_t Session::AckWalks() const {
  std::shared_lock lk(mu_);
  return ackWalks_;
}

size_t Session::RecvWindowPackets() const {
  std::shared_lock lk(mu_);
  return recvWindowData_.size();
}

size_t Session::UnackedPackets() const {
  std::shared_lock lk(mu_);
  return sendWindowData_.size();
}

int64_t Session::GetConnWindowSize() const {
  std::shared_lock lk(mu_);
  int64_t sum = 0;
  for (const auto& c : connList_) sum += static_cast<int64_t>(c->WindowSize());
  return sum;
}

bool Session::LostData() const {
  std::shared_lock lk(mu_);
  return lost_;
}

std::chrono::nanoseconds Session::silenceLimit() const { return kSilentRtos * Ms(config0_.MaxRetransmissionTimeout); }

void Session::SetLinger(int32_t ms) {
  std::unique_lock lk(mu_);
  config_.Linger = ms;
}

awaitable<void> Session::WaitClosed() const {
  Context done = doneCtx_;
  co_await done.Wait();
}

void Session::SetDeadline(Clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

namespace {
std::pair<Context, CancelFunc> ChildWithDeadline(const Context& parent, Session::Clock::time_point t) {
  if (t == Session::Clock::time_point{}) return WithCancel(parent);
  return WithDeadline(parent, t);
}
}  // namespace

void Session::SetReadDeadline(Clock::time_point t) {
  CancelFunc old;
  {
    std::unique_lock lk(mu_);
    if (closing_ || ended_) return;  // reads already fail with "session closed"
    old = std::exchange(readCancel_, {});
    std::tie(readCtx_, readCancel_) = ChildWithDeadline(ctx_, t);
  }
  // A waiting read wakes and takes the new context at its next check.
  if (old) old();
}

void Session::SetWriteDeadline(Clock::time_point t) {
  CancelFunc old;
  {
    std::unique_lock lk(mu_);
    if (closing_ || ended_) return;
    old = std::exchange(writeCancel_, {});
    std::tie(writeCtx_, writeCancel_) = ChildWithDeadline(ctx_, t);
  }
  if (old) old();
}

void Session::setBytesReadSentTime(Clock::time_point t) {
  std::unique_lock lk(mu_);
  bytesReadSentTime_ = t;
}

void Session::raiseLater(std::vector<detail::Notice*> notices, std::shared_ptr<void> keep) {
  if (notices.empty()) return;
  bool post = false;
  {
    std::lock_guard lk(raiseMu_);
    for (auto* n : notices) {
      auto same = [n](const auto& e) { return e.first == n; };
      if (std::find_if(pendingRaises_.begin(), pendingRaises_.end(), same) == pendingRaises_.end()) {
        pendingRaises_.emplace_back(n, keep);
      }
    }
    post = !std::exchange(raisePosted_, true);
  }
  if (!post) return;
  // As a continuation: called from an I/O thread (a carrier's receive), the raise runs on that
  // thread after the current handler instead of waking another one.
  asio::defer(strand_, [self = shared_from_this()] {
    std::vector<std::pair<detail::Notice*, std::shared_ptr<void>>> raise;
    {
      std::lock_guard lk(self->raiseMu_);
      raise.swap(self->pendingRaises_);
      self->raisePosted_ = false;
    }
    for (auto& [n, keep] : raise) n->Raise();
  });
}

// ---------------------------------------------------------------------------------------------
// Carrier operations

uint32_t Session::getResendSeq() { return queues_.TryResend(); }

awaitable<uint32_t> Session::getSendSeq() { return queues_.Receive(life_); }

std::optional<std::string> Session::GetDataToSend(uint32_t seq) const {
  std::shared_lock lk(mu_);
  auto it = sendWindowData_.find(seq);
  if (it == sendWindowData_.end()) return std::nullopt;
  return it->second;
}

void Session::updateConnWindowSize() {
  std::shared_lock lk(mu_);
  updateConnWindowSizeLocked();
}

void Session::updateConnWindowSizeLocked() {
  double sum = 0;
  for (const auto& c : connList_) sum += c->WindowSize();
  if (!(sum > 0)) return;
  for (const auto& c : connList_) c->rebalance(sum, sendWindowPacketCount_);
}

// ---------------------------------------------------------------------------------------------
// Receiving

Status Session::ReceiveWith(const std::string& localClientID, const std::string& remoteClientID,
                            std::string_view data) {
  if (IsClosed()) return Fail(ErrSessionClosed());
  pb::Packet p;  // not const: stored data is moved out of it
  if (!p.ParseFromArray(data.data(), static_cast<int>(data.size()))) return Fail(ErrDecode());
  if (p.close()) {
    handleClosePacket(p.sequence_id());
    return {};
  }
  if (p.handshake()) {
    if (!IsEstablished()) return handleHandshakePacket(p);
    if (answersHandshakes_.load()) {
      tasks_.Spawn(strand_, answerHandshake(shared_from_this(), localClientID, remoteClientID), "session handshake answer");
    }
  }

  std::vector<detail::Notice*> raise;
  auto body = [&]() -> Status {
    std::unique_lock lk(mu_);
    if (!isEstablished_) return {};  // nothing before the handshake counts, nor is acknowledged
    // The carrier the packet came on, looked up once for all its numbers.
    const auto own = connections_.find(connKey(localClientID, remoteClientID));
    const Connection* ownConn = own != connections_.end() ? own->second.get() : nullptr;

    const int starts = p.ack_start_seq_size();
    const int counts = p.ack_seq_count_size();
    if (starts > 0 || counts > 0) {
      if (starts > 0 && counts > 0 && starts != counts) return Fail(ErrInvalidPacket());
      const int runs = starts > 0 ? starts : counts;
      // Each run is clipped to the send window and the runs are merged, so that every number is
      // walked at most once per packet: a crafted packet can carry many runs that wrap around
      // nearly the whole number space.
      const uint32_t sws = sendWindowStartSeq_;
      const uint32_t swe = sendWindowEndSeq_;
      const int64_t span = SeqDistance(sws, swe);
      std::vector<std::pair<int64_t, int64_t>> ranges;  // [from, to) as steps after sws
      for (int i = 0; i < runs; ++i) {
        const uint32_t start = starts > 0 ? p.ack_start_seq(i) : 1;
        const uint32_t end = counts > 0 ? NextSeq(start, p.ack_seq_count(i)) : NextSeq(start, 1);
        const uint32_t last = NextSeq(end, -1);
        if (!SeqInBetween(sws, swe, last)) continue;
        const uint32_t s0 = SeqInBetween(sws, swe, start) ? start : sws;
        const int64_t from = SeqDistance(sws, s0);
        const int64_t to = from + std::min(SeqDistance(s0, end), span - from);
        if (to > from) ranges.emplace_back(from, to);
      }
      std::sort(ranges.begin(), ranges.end());
      int64_t done = 0;  // steps below this are walked already
      // Each carrier's window notice is raised once for the packet, not once per number.
      uint64_t freed = 0;  // bit i: carrier i had an acknowledged packet in flight
      bool progress = false;
      for (auto [from, to] : ranges) {
        for (int64_t k = std::max(from, done); k < to; ++k) {
          const uint32_t n = NextSeq(sws, k);
          ++ackWalks_;
          for (size_t i = 0; i < connList_.size(); ++i) {
            const auto& c = connList_[i];
            if (c->takeAck(n, c.get() == ownConn)) {
              if (i < 64) {
                freed |= uint64_t{1} << i;
              } else {
                raise.push_back(&c->sendWindowUpdate_);
              }
            }
          }
          if (auto node = sendWindowData_.extract(n)) {
            progress = true;
            // The packet's map entry and buffer are kept for one of the next packets.
            if (sendFree_.size() < kPacketPoolSize) sendFree_.push_back(std::move(node));
          }
        }
        done = std::max(done, to);
      }
      if (progress) lastAckProgress_ = Clock::now();
      // Everything acknowledged: the writer may have gone quiet, so the spare buffers go back.
      if (sendWindowData_.empty()) sendFree_.clear();
      for (size_t i = 0; i < connList_.size() && i < 64; ++i) {
        if (freed & (uint64_t{1} << i)) raise.push_back(&connList_[i]->sendWindowUpdate_);
      }
      while (sendWindowStartSeq_ != sendWindowEndSeq_ && !sendWindowData_.contains(sendWindowStartSeq_)) {
        sendWindowStartSeq_ = NextSeq(sendWindowStartSeq_, 1);
      }
      updateConnWindowSizeLocked();
    }

    if (p.bytes_read() > remoteBytesRead_) {
      remoteBytesRead_ = p.bytes_read();
      raise.push_back(&sendWindowUpdate_);
    }

    const uint32_t seq = p.sequence_id();
    if (seq != 0) {
      const std::string& d = p.data();
      if (d.size() > recvMtu_) return Fail(ErrDataSizeTooLarge());
      // A data packet without data is refused: stored, it would cost memory without using window
      // room and make a read return 0 bytes.
      if (d.empty()) return Fail(ErrInvalidPacket());
      if (CompareSeq(seq, recvWindowStartSeq_) >= 0 && !recvWindowData_.contains(seq)) {
        // Every packet carries at least one byte, so a sender within our window can never be more
        // packets ahead than the window has bytes.
        if (SeqDistance(recvWindowStartSeq_, seq) >= static_cast<int64_t>(recvWindowSize_)) {
          return Fail(ErrRecvWindowFull());
        }
        if (static_cast<uint64_t>(recvWindowUsed_) + d.size() > recvWindowSize_) return Fail(ErrRecvWindowFull());
        if (recvCharge_ + d.size() + kStoredPacketCost > 2 * static_cast<uint64_t>(recvWindowSize_)) {
          return Fail(ErrRecvWindowFull());
        }
        const uint32_t len = static_cast<uint32_t>(d.size());
        recvWindowData_.emplace(seq, Received{std::move(*p.mutable_data()), 0});
        recvWindowUsed_ += len;
        recvCharge_ += len + kStoredPacketCost;
        if (seq == recvWindowStartSeq_) raise.push_back(&recvDataUpdate_);
      }
      if (own == connections_.end()) return Fail(ErrConnNotFound());
      const size_t maxAcks = 2 * static_cast<uint64_t>(recvWindowSize_) / kStoredPacketCost;
      if (own->second->SendAck(seq, maxAcks)) raise.push_back(&own->second->ackQueued_);
    }
    return {};
  };
  Status st = body();
  raiseLater(std::move(raise));
  return st;
}

Status Session::handleHandshakePacket(const pb::Packet& p) {
  {
    std::unique_lock lk(mu_);
    if (isEstablished_) return {};
    if (p.window_size() == 0) return Fail(ErrInvalidPacket());
    sendWindowSize_ = std::min(sendWindowSize_, p.window_size());
    if (p.mtu() == 0) return Fail(ErrInvalidPacket());
    sendMtu_ = std::min(sendMtu_, p.mtu());
    sendWindowPacketCount_ = static_cast<double>(sendWindowSize_) / static_cast<double>(sendMtu_);
    if (p.client_ids_size() == 0) return Fail(ErrInvalidPacket());
    const size_t k = std::min(static_cast<size_t>(p.client_ids_size()), localClientIDs_.size());
    for (size_t i = 0; i < k; ++i) {
      auto c = NewConnection(this, localClientIDs_[i], p.client_ids(static_cast<int>(i)),
                             sendWindowPacketCount_ / static_cast<double>(k));
      connections_.emplace(c->key_, c);
      connList_.push_back(c);
    }
    remoteClientIDs_.assign(p.client_ids().begin(), p.client_ids().end());
    queues_.SetResendCapacity(k + static_cast<size_t>(sendWindowPacketCount_));
    sendBuffer_.clear();
    sendBuffer_.reserve(sendMtu_);
    isEstablished_ = true;
  }
  raiseLater({&onAccept_});
  return {};
}

void Session::handleClosePacket(uint32_t endSeq) {
  CancelFunc rc, wc;
  {
    std::unique_lock lk(mu_);
    if (ended_) return;
    closedByPeer_ = true;
    if (endSeq != 0) {
      // Everything the peer sent must be here, unbroken, up to the number its close names.
      uint32_t s = recvWindowStartSeq_;
      while (s != endSeq && recvWindowData_.contains(s)) s = NextSeq(s, 1);
      if (s != endSeq) lost_ = true;
    } else if (!recvWindowData_.empty() && !recvWindowData_.contains(recvWindowStartSeq_)) {
      // Data stored behind a gap can never be read: the peer gave up on what is missing.
      lost_ = true;
    }
    rc = readCancel_;
    wc = writeCancel_;
  }
  if (rc) rc();
  if (wc) wc();
  endSession();
  {
    std::unique_lock lk(mu_);
    isClosed_ = true;
  }
  closeTasks_.Spawn(strand_, finishClose(shared_from_this()), "session close");
}

void Session::endSession() {
  CancelFunc rc, wc;
  {
    std::unique_lock lk(mu_);
    if (ended_) return;
    ended_ = true;
    if (!sendWindowData_.empty() || !sendBuffer_.empty()) lost_ = true;
    // Neither the peer's close nor our owner ended the peer's stream: it was cut off (every carrier
    // gone, the peer given up on), and whoever reads it must not take it for complete.
    if (!closedByPeer_ && !ownerClosed_) lost_ = true;
    rc = readCancel_;
    wc = writeCancel_;
  }
  cancel_();
  if (rc) rc();
  if (wc) wc();
  asio::post(strand_, [self = shared_from_this()] { self->life_.End(); });
  tasks_.Cancel();
}

awaitable<void> Session::finishClose(std::shared_ptr<Session> keep) {
  auto self = keep ? std::move(keep) : shared_from_this();
  endSession();
  {
    std::unique_lock lk(mu_);
    isClosed_ = true;
  }
  co_await tasks_.Wait();
  doneCancel_();
}

// ---------------------------------------------------------------------------------------------
// Handshake, dial and accept

awaitable<Status> Session::sendToAll(std::string data, std::vector<Target> targets) {
  if (targets.empty()) co_return Fail("session has no carrier to send on");
  struct Outcome {
    size_t remaining;
    bool ok = false;
    std::vector<std::string> failures;
    detail::WaitList waiters;
  };
  auto out = std::make_shared<Outcome>();
  out->remaining = targets.size();
  struct Sender {
    static awaitable<void> Run(SessionPtr s, std::shared_ptr<Outcome> out, std::string data, Target t) {
      auto op = s->sendWith_(t.local, t.remote, std::move(data), t.timeout);
      Status st = co_await std::move(op);
      if (st) {
        out->ok = true;
      } else {
        out->failures.push_back(st.error().Message());
      }
      --out->remaining;
      out->waiters.WakeAll();
    }
  };
  for (auto& t : targets) tasks_.Spawn(strand_, Sender::Run(shared_from_this(), out, data, t), "session packet send");
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (out->ok) co_return Status{};
    if (out->remaining == 0) {
      std::string text;
      for (size_t i = 0; i < out->failures.size(); ++i) {
        if (i > 0) text += "; ";
        text += out->failures[i];
      }
      co_return Fail(text);
    }
    if (life_.Ended()) co_return Fail(ErrSessionClosed());
    detail::Park p(ex, &deadlines_);
    p.On(out->waiters);
    life_.On(p);
    co_await p.Wait(Clock::time_point::max());
  }
}

awaitable<Status> Session::sendHandshakePacket(std::chrono::nanoseconds writeTimeout) {
  pb::Packet p;
  std::vector<Target> targets;
  {
    std::shared_lock lk(mu_);
    p.set_handshake(true);
    for (const auto& id : localClientIDs_) p.add_client_ids(id);
    p.set_window_size(recvWindowSize_);
    p.set_mtu(recvMtu_);
    if (!connList_.empty()) {
      for (const auto& c : connList_) targets.push_back({c->localClientID_, c->remoteClientID_, writeTimeout});
    } else {
      for (size_t i = 0; i < localClientIDs_.size(); ++i) {
        const std::string& remote =
            remoteClientIDs_.empty() ? localClientIDs_[i] : remoteClientIDs_[i % remoteClientIDs_.size()];
        targets.push_back({localClientIDs_[i], remote, writeTimeout});
      }
    }
  }
  std::string data;
  if (!p.SerializeToString(&data)) co_return Fail("encode handshake packet failed");
  co_return co_await sendToAll(std::move(data), std::move(targets));
}

awaitable<Status> Session::sendClosePacket() {
  std::vector<Target> targets;
  pb::Packet p;
  p.set_close(true);
  {
    std::shared_lock lk(mu_);
    if (!isEstablished_) co_return Fail(ErrSessionNotEstablished());
    for (const auto& c : connList_) {
      targets.push_back({c->localClientID_, c->remoteClientID_, writeTimeout()});
    }
    // The close names the first number never sent, so the peer can tell a complete stream from one
    // whose tail was given up on; bytes still buffered count as one more packet it never gets.
    // Peers that don't look at it see a plain close.
    // A stream cut short claims one packet more than was sent, whatever reached the peer.
    p.set_sequence_id(sendBuffer_.empty() && !cutShort_ ? sendWindowEndSeq_ : NextSeq(sendWindowEndSeq_, 1));
  }
  std::string data;
  if (!p.SerializeToString(&data)) co_return Fail("encode close packet failed");
  co_return co_await sendToAll(std::move(data), std::move(targets));
}

void Session::start() {
  auto self = shared_from_this();
  tasks_.Spawn(strand_, flushTask(self), "session flush");
  tasks_.Spawn(strand_, checkBytesReadTask(self), "session bytes-read reporter");
  auto conns = Connections();
  aliveCarriers_.store(static_cast<int>(conns.size()));
  for (const auto& c : conns) c->Start();
}

awaitable<Status> Session::Dial(Context ctx) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, dialImpl(std::move(ctx)), asio::use_awaitable);
}

awaitable<Status> Session::dialImpl(Context ctx) {
  if (!co_await acceptLock_.Lock()) co_return Fail(ErrCanceled());
  detail::AsyncLockGuard guard(acceptLock_);
  if (isAccepted_) co_return Fail(ErrSessionEstablished());
  const auto deadline = ctx.Deadline();
  // Each handshake is given the time left, or without deadline the sends' usual write timeout
  // (it is sent again anyway).
  auto timeLeft = [&]() -> std::optional<std::chrono::nanoseconds> {
    if (!deadline) return writeTimeout();
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  };
  auto timeout = timeLeft();
  if (!timeout) co_return Fail(ctx.Err().value_or(ErrDeadlineExceeded()));
  if (auto st = co_await sendHandshakePacket(*timeout); !st) co_return st;
  std::chrono::nanoseconds interval =
      std::min<std::chrono::nanoseconds>(Ms(config0_.InitialRetransmissionTimeout), kHandshakeFirstResend);
  auto nextSend = Clock::now() + interval;
  int sent = 1;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (onAccept_.TryTake()) break;
    if (auto e = ctx.Err()) co_return Fail(*e);
    if (life_.Ended()) co_return Fail(ErrSessionClosed());
    if (Clock::now() >= nextSend) {
      if (!deadline && sent >= kHandshakeTries) co_return Fail(ErrHandshakeUnanswered());
      timeout = timeLeft();
      if (!timeout) co_return Fail(ctx.Err().value_or(ErrDeadlineExceeded()));
      (void)co_await sendHandshakePacket(*timeout);  // a failed resend is retried at the next one
      ++sent;
      interval = std::min<std::chrono::nanoseconds>(interval * 2, Ms(config0_.MaxRetransmissionTimeout));
      nextSend = Clock::now() + interval;
      continue;
    }
    detail::Park p(ex, &deadlines_);
    onAccept_.On(p);
    life_.On(p);
    p.OnContext(ctx, strand_);
    co_await p.Wait(nextSend);
  }
  start();
  isAccepted_ = true;
  co_return Status{};
}

awaitable<Status> Session::Accept() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, acceptImpl(), asio::use_awaitable);
}

awaitable<Status> Session::acceptImpl() {
  if (!co_await acceptLock_.Lock()) co_return Fail(ErrCanceled());
  detail::AsyncLockGuard guard(acceptLock_);
  if (isAccepted_) co_return Fail(ErrSessionEstablished());
  // The notice is raised on the strand after the handshake was taken; the flag covers a caller
  // that got here first.
  bool taken = onAccept_.TryTake();
  if (!taken && !IsEstablished()) co_return Fail(ErrNotHandshake());
  start();
  isAccepted_ = true;
  answersHandshakes_.store(true);
  co_return co_await sendHandshakePacket(Ms(config0_.MaxRetransmissionTimeout));
}

awaitable<void> Session::answerHandshake(std::shared_ptr<Session> self, std::string local, std::string remote) {
  pb::Packet p;
  p.set_handshake(true);
  for (const auto& id : self->localClientIDs_) p.add_client_ids(id);
  {
    std::shared_lock lk(self->mu_);
    p.set_window_size(self->recvWindowSize_);
    p.set_mtu(self->recvMtu_);
  }
  std::string data;
  if (!p.SerializeToString(&data)) co_return;
  auto op = self->sendWith_(std::move(local), std::move(remote), std::move(data), self->writeTimeout());
  (void)co_await std::move(op);  // the dialler asks again when this one is lost too
}

// ---------------------------------------------------------------------------------------------
// Writing

awaitable<Result<uint32_t>> Session::waitForSendWindow(size_t n) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Context ctx = Context::Background();
    {
      std::shared_lock lk(mu_);
      ctx = writeCtx_;
      if (auto e = ctx.Err()) co_return Fail(MapDeadline(*e, ErrWriteDeadlineExceeded()));
      uint32_t inUse = bytesInUseLocked();
      if (static_cast<uint64_t>(inUse) + n <= sendWindowSize_) co_return sendWindowSize_ - inUse;
    }
    if (sendWindowUpdate_.TryTake()) continue;
    detail::Park p(ex, &deadlines_);
    sendWindowUpdate_.On(p);
    p.OnContext(ctx, strand_);
    co_await p.Wait(Clock::now() + kMaxWait);
  }
}

awaitable<Status> Session::flushSendBuffer() {
  uint32_t seq = 0;
  int32_t linger = 0;
  {
    std::unique_lock lk(mu_);
    if (sendBuffer_.empty()) co_return Status{};
    seq = sendWindowEndSeq_;
    // The silence of a peer counts from here when nothing was waiting for acknowledgement.
    if (sendWindowData_.empty()) lastAckProgress_ = Clock::now();
    if (!sendFree_.empty()) {
      auto node = std::move(sendFree_.back());
      sendFree_.pop_back();
      node.key() = seq;
      EncodeDataPacketInto(node.mapped(), seq, sendBuffer_);
      sendWindowData_.insert(std::move(node));
    } else {
      sendWindowData_.emplace(seq, EncodeDataPacket(seq, sendBuffer_));
    }
    sendWindowEndSeq_ = NextSeq(sendWindowEndSeq_, 1);
    sendBuffer_.clear();  // keeps its room for the next packet
    if (closing_) linger = config_.Linger;
  }
  // A closing session gives up the hand-over after its delivery bound: its senders may all have
  // stopped.
  auto until = linger > 0 ? Clock::now() + std::max<Clock::duration>(Ms(linger), silenceLimit())
                          : Clock::time_point::max();
  if (!co_await queues_.Handover(seq, life_, until)) {
    if (ctx_.Err()) co_return Fail(ErrSessionClosed());
    co_return Fail("no carrier took the data before the linger ended");
  }
  co_return Status{};
}

awaitable<IoResult> Session::Write(asio::const_buffer data) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, writeImpl(data), asio::use_awaitable);
}

awaitable<IoResult> Session::writeImpl(asio::const_buffer data) {
  const char* bytes = static_cast<const char*>(data.data());
  const size_t size = data.size();
  {
    std::shared_lock lk(mu_);
    if (isClosed_) co_return IoResult{0, ErrSessionClosed()};
    if (!isEstablished_) co_return IoResult{0, ErrSessionNotEstablished()};
    if (config0_.NonStream && (size > sendMtu_ || size > sendWindowSize_)) co_return IoResult{0, ErrDataSizeTooLarge()};
  }
  if (size == 0) co_return IoResult{};
  if (!co_await writeLock_.Lock()) co_return IoResult{0, ErrCanceled()};
  detail::AsyncLockGuard guard(writeLock_);

  if (config0_.NonStream) {
    auto room = co_await waitForSendWindow(size);
    if (!room) co_return IoResult{0, room.error()};
    {
      std::unique_lock lk(mu_);
      sendBuffer_.append(bytes, size);
      bytesWrite_ += size;
    }
    auto st = co_await flushSendBuffer();
    if (!st) co_return IoResult{size, st.error()};
    co_return IoResult{size, std::nullopt};
  }

  size_t sent = 0;
  while (sent < size) {
    auto room = co_await waitForSendWindow(1);
    if (!room) co_return IoResult{sent, room.error()};
    const uint32_t free = *room;
    bool flush = false;
    {
      std::unique_lock lk(mu_);
      const size_t left = sendMtu_ - std::min<size_t>(sendMtu_, sendBuffer_.size());
      const size_t n = std::min({size - sent, static_cast<size_t>(free), left});
      sendBuffer_.append(bytes + sent, n);
      bytesWrite_ += n;
      sent += n;
      flush = n == left || free == sendWindowSize_;
    }
    if (flush) {
      auto st = co_await flushSendBuffer();
      if (!st) co_return IoResult{sent, st.error()};
    } else {
      bufferFilled_.Raise();
    }
  }
  co_return IoResult{sent, std::nullopt};
}

awaitable<void> Session::flushTask(std::shared_ptr<Session> self) {
  (void)self;
  for (;;) {
    bool empty;
    {
      std::shared_lock lk(mu_);
      empty = sendBuffer_.empty();
    }
    // An empty buffer has nothing to cut: wait for a write instead of ticking.
    if (empty) {
      if (!co_await detail::WaitNotice(life_, bufferFilled_)) co_return;
      continue;
    }
    if (!co_await detail::SleepOn(life_, Ms(config0_.FlushInterval))) co_return;
    ++timerWakeups_;
    {
      std::shared_lock lk(mu_);
      empty = sendBuffer_.empty();
    }
    if (empty) continue;
    auto st = co_await flushSendBuffer();
    if (!st) {
      if (life_.Ended()) co_return;
      log::Println(st.error().Message());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

awaitable<IoResult> Session::Read(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, readImpl(buf), asio::use_awaitable);
}

awaitable<IoResult> Session::readImpl(asio::mutable_buffer buf) {
  // After the peer's close, data it already delivered is still read out (it was acknowledged,
  // so the peer counts it as delivered); only then do reads fail.
  auto draining = [this] { return closedByPeer_ && !closing_ && recvWindowData_.contains(recvWindowStartSeq_); };
  {
    std::shared_lock lk(mu_);
    if (isClosed_ && !draining()) co_return IoResult{0, ErrSessionClosed()};
    if (!isEstablished_) co_return IoResult{0, ErrSessionNotEstablished()};
  }
  if (buf.size() == 0) co_return IoResult{};
  if (!co_await readLock_.Lock()) co_return IoResult{0, ErrCanceled()};
  detail::AsyncLockGuard guard(readLock_);

  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Context ctx = Context::Background();
    {
      std::shared_lock lk(mu_);
      if (draining()) break;
      ctx = readCtx_;
      if (auto e = ctx.Err()) co_return IoResult{0, MapDeadline(*e, ErrReadDeadlineExceeded())};
      if (recvWindowData_.contains(recvWindowStartSeq_)) break;
    }
    if (recvDataUpdate_.TryTake()) continue;
    detail::Park p(ex, &deadlines_);
    recvDataUpdate_.On(p);
    p.OnContext(ctx, strand_);
    co_await p.Wait(Clock::now() + kMaxWait);
  }

  char* out = static_cast<char*>(buf.data());
  size_t total = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    auto it = recvWindowData_.find(recvWindowStartSeq_);
    if (it == recvWindowData_.end()) break;
    Received& r = it->second;
    const size_t remaining = r.data.size() - r.offset;
    if (config0_.NonStream && buf.size() < remaining) co_return IoResult{0, ErrBufferSizeTooSmall()};
    const size_t n = std::min(buf.size() - total, remaining);
    std::copy_n(r.data.data() + r.offset, n, out + total);
    r.offset += n;
    total += n;
    recvWindowUsed_ -= static_cast<uint32_t>(n);
    if (r.offset == r.data.size()) {
      recvCharge_ -= r.data.size() + kStoredPacketCost;
      recvWindowData_.erase(it);
      recvWindowStartSeq_ = NextSeq(recvWindowStartSeq_, 1);
    }
    if (config0_.NonStream || total == buf.size()) break;
  }
  bytesRead_ += total;
  bytesReadUpdateTime_ = Clock::now();
  lk.unlock();
  bytesReadChanged_.Raise();
  co_return IoResult{total, std::nullopt};
}

awaitable<void> Session::checkBytesReadTask(std::shared_ptr<Session> self) {
  (void)self;
  for (;;) {
    {
      std::shared_lock lk(mu_);
      // Everything read is reported already: nothing to do until the reader takes more.
      if (bytesRead_ == 0 || bytesReadSentTime_ > bytesReadUpdateTime_) {
        lk.unlock();
        if (!co_await detail::WaitNotice(life_, bytesReadChanged_)) co_return;
        continue;
      }
    }
    if (!co_await detail::SleepOn(life_, Ms(config0_.CheckBytesReadInterval))) co_return;
    ++timerWakeups_;
    uint64_t bytesRead;
    Clock::time_point sent, updated;
    {
      std::shared_lock lk(mu_);
      bytesRead = bytesRead_;
      sent = bytesReadSentTime_;
      updated = bytesReadUpdateTime_;
    }
    if (bytesRead == 0 || sent > updated || Clock::now() - updated < Ms(config0_.SendBytesReadThreshold)) continue;
    pb::Packet p;
    p.set_bytes_read(bytesRead);
    std::string data;
    if (!p.SerializeToString(&data)) {
      log::Println("encode bytes-read packet failed");
      if (!co_await detail::SleepOn(life_, kMaxWait)) co_return;
      continue;
    }
    bool any = false;
    for (const auto& c : Connections()) {
      auto op = sendWith_(c->localClientID_, c->remoteClientID_, data, writeTimeout());
      Status st = co_await std::move(op);
      if (st) {
        any = true;
        continue;
      }
      if (life_.Ended()) co_return;
      if (!AlreadyLogged(st.error())) log::Println(st.error().Message());
      if (!co_await detail::SleepOn(life_, kMaxWait)) co_return;
    }
    if (any) setBytesReadSentTime(Clock::now());
  }
}

// ---------------------------------------------------------------------------------------------
// Closing

Status Session::Close() {
  CancelFunc rc, wc;
  {
    std::unique_lock lk(mu_);
    ownerClosed_ = true;
    if (closing_ || ended_) return {};
    closing_ = true;
    rc = readCancel_;
    wc = writeCancel_;
  }
  if (rc) rc();
  if (wc) wc();
  closeTasks_.Spawn(strand_, closeTask(shared_from_this()), "session close");
  return {};
}

awaitable<void> Session::closeTask(std::shared_ptr<Session> self) {
  (void)self;  // kept alive until the close ends
  int32_t linger;
  bool giveUp;
  {
    std::shared_lock lk(mu_);
    linger = config_.Linger;
    giveUp = giveUp_;
  }
  if (linger != 0 && !giveUp) {
    if (auto st = co_await flushSendBuffer(); !st && !life_.Ended()) log::Println(st.error().Message());
    // Delivery goes on while some carrier is alive and acknowledgements keep coming: a path that
    // is down for a while (node connections reconnecting) still gets the tail through. A positive
    // linger gives up once nothing was acknowledged for the longer of the linger and the silence
    // limit; a negative one waits for as long as a carrier is left.
    const auto limit = std::max<Clock::duration>(Ms(linger), silenceLimit());
    for (;;) {
      if (!co_await detail::SleepOn(life_, kLingerCheck)) break;
      {
        std::shared_lock lk(mu_);
        if (sendWindowStartSeq_ == sendWindowEndSeq_ || giveUp_) break;
        if (linger > 0 && Clock::now() - lastAckProgress_ >= limit) break;
      }
      if (aliveCarriers_.load() == 0) break;
    }
  }
  if (!life_.Ended() && aliveCarriers_.load() != 0) {
    // A peer's close that crossed ours ends the session meanwhile: nothing to report then.
    if (auto st = co_await sendClosePacket(); !st && !life_.Ended()) log::Println(st.error().Message());
  }
  co_await finishClose();
}

Status Session::Abort() {
  {
    std::unique_lock lk(mu_);
    ownerClosed_ = true;
    if (!ended_) cutShort_ = true;
  }
  failSession();
  return {};
}

void Session::failSession() {
  CancelFunc rc, wc;
  {
    std::unique_lock lk(mu_);
    giveUp_ = true;
    if (closing_ || ended_) return;  // a closing session sees giveUp_ at its next check
    // Its writer had not closed it: whatever it was going to write is lost.
    cutShort_ = true;
    closing_ = true;
    rc = readCancel_;
    wc = writeCancel_;
  }
  if (rc) rc();
  if (wc) wc();
  closeTasks_.Spawn(strand_, closeTask(shared_from_this()), "session close");
}

void Session::checkSilence() {
  {
    std::shared_lock lk(mu_);
    if (giveUp_ || ended_ || sendWindowData_.empty()) return;
    if (Clock::now() - lastAckProgress_ < silenceLimit()) return;
  }
  failSession();
}

void Session::carrierGone() {
  if (aliveCarriers_.fetch_sub(1) == 1) failSession();  // nothing can be sent or acknowledged now
}

}  // namespace karvel::zeq
