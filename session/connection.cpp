#include "session/connection.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/log.h"
#include "session/errors.h"
#include "session/pb/packet.pb.h"
#include "session/session.h"

namespace karvel::zeq {

namespace {
using namespace std::chrono_literals;
constexpr auto kMaxWait = 1s;  // the longest single wait for window room

std::chrono::milliseconds Ms(int32_t v) { return std::chrono::milliseconds(v); }
}  // namespace

std::string connKey(const std::string& localClientID, const std::string& remoteClientID) {
  return localClientID + " - " + remoteClientID;
}

AckRuns BuildAckRuns(SeqHeap& heap, int32_t maxRuns) {
  AckRuns runs;
  bool allOnes = true;
  while (!heap.Empty() && static_cast<int64_t>(runs.starts.size()) < maxRuns) {
    uint32_t start = heap.HeapPop();
    uint32_t count = 1;
    while (!heap.Empty() && heap.Top() == NextSeq(start, count)) {
      heap.HeapPop();
      ++count;
    }
    runs.starts.push_back(start);
    runs.counts.push_back(count);
    if (count != 1) allOnes = false;
  }
  if (allOnes) runs.counts.clear();
  return runs;
}

std::chrono::nanoseconds NextRetransmissionTimeout(std::chrono::nanoseconds rto, std::chrono::nanoseconds rtt,
                                                   std::chrono::nanoseconds max, std::chrono::nanoseconds min) {
  int64_t diff = 3 * rtt.count() - rto.count();
  double x = static_cast<double>(diff) / 1e6 / 1e3;
  rto += std::chrono::nanoseconds(static_cast<int64_t>(std::tanh(x) * 100 * 1e6));
  if (rto > max) rto = max;
  if (rto < min) rto = min;
  return rto;
}

Connection::Connection(Session* session, std::string localClientID, std::string remoteClientID,
                       double initialWindowSize)
    : session_(session),
      localClientID_(std::move(localClientID)),
      remoteClientID_(std::move(remoteClientID)),
      key_(connKey(localClientID_, remoteClientID_)),
      windowSize_(initialWindowSize),
      retransmissionTimeout_(Ms(session->config0_.InitialRetransmissionTimeout)) {}

std::shared_ptr<Connection> NewConnection(Session* session, std::string localClientID, std::string remoteClientID,
                                          double initialWindowSize) {
  return std::make_shared<Connection>(session, std::move(localClientID), std::move(remoteClientID),
                                      initialWindowSize);
}

void Connection::Start() {
  Keep keep{shared_from_this(), session_->shared_from_this()};
  session_->tasks_.Spawn(session_->strand_, tx(keep), "session sender");
  session_->tasks_.Spawn(session_->strand_, sendAck(keep), "session acknowledger");
  session_->tasks_.Spawn(session_->strand_, checkTimeout(keep), "session timeout checker");
}

size_t Connection::SendWindowUsed() const {
  std::shared_lock lk(mu_);
  return timeSentSeq_.size();
}

std::chrono::nanoseconds Connection::RetransmissionTimeout() const {
  std::shared_lock lk(mu_);
  return effectiveTimeoutLocked();
}

std::chrono::nanoseconds Connection::effectiveTimeoutLocked() const {
  const std::chrono::nanoseconds max = Ms(session_->config0_.MaxRetransmissionTimeout);
  auto t = retransmissionTimeout_;
  for (int i = 0; i < backoff_ && t < max; ++i) t *= 2;
  return std::min(t, max);
}

double Connection::WindowSize() const {
  std::shared_lock lk(mu_);
  return windowSize_;
}

bool Connection::SendAck(uint32_t seq, size_t max) {
  std::unique_lock lk(mu_);
  if (sendAckQueue_.Len() >= max) return false;
  const bool wasEmpty = sendAckQueue_.Empty();
  sendAckQueue_.HeapPush(seq);
  return wasEmpty;
}

size_t Connection::SendAckQueueLen() const {
  std::shared_lock lk(mu_);
  return sendAckQueue_.Len();
}

void Connection::setWindowSize(double w) {
  std::unique_lock lk(mu_);
  windowSize_ = std::max(w, static_cast<double>(session_->config0_.MinConnWindowSize));
}

void Connection::rebalance(double sum, double packets) {
  std::unique_lock lk(mu_);
  windowSize_ = std::max(windowSize_ / sum * packets, static_cast<double>(session_->config0_.MinConnWindowSize));
}

void Connection::halveWindowLocked() {
  windowSize_ = std::max(windowSize_ / 2, static_cast<double>(session_->config0_.MinConnWindowSize));
}

void Connection::ReceiveAck(uint32_t seq, bool sentByThis) {
  if (takeAck(seq, sentByThis)) session_->raiseLater({&sendWindowUpdate_}, shared_from_this());
}

bool Connection::takeAck(uint32_t seq, bool sentByThis) {
  {
    std::unique_lock lk(mu_);
    auto it = timeSentSeq_.find(seq);
    if (it == timeSentSeq_.end()) return false;
    if (!resentSeq_.contains(seq)) {
      windowSize_ = std::max(windowSize_ + 1, static_cast<double>(session_->config0_.MinConnWindowSize));
    }
    // Karn: a packet sent more than once here gives no sample, as the acknowledgement may be
    // for any of its copies.
    if (sentByThis && !it->second.again) {
      const Config& c = session_->config0_;
      auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - it->second.sent);
      retransmissionTimeout_ = NextRetransmissionTimeout(retransmissionTimeout_, rtt, Ms(c.MaxRetransmissionTimeout),
                                                         Ms(c.SendAckInterval + c.CheckTimeoutInterval));
      // The back-off ends once a round trip fits within the estimate again; while the path's
      // delay is above it (a queue grew), the estimate is still catching up and the backed-off
      // timeout is what keeps delivered packets from being sent again.
      if (rtt <= retransmissionTimeout_) backoff_ = 0;
    }
    timeSentSeq_.erase(it);
    resentSeq_.erase(seq);
  }
  return true;
}

void Connection::MarkSent(uint32_t seq, Clock::time_point t) {
  bool wasEmpty;
  {
    std::unique_lock lk(mu_);
    wasEmpty = timeSentSeq_.empty();
    auto [it, first] = timeSentSeq_.try_emplace(seq, InFlight{t});
    if (!first) {
      // Sent here again: its timeout runs from this send (timed from the first, a packet resent
      // once would be overdue again at every pass until acknowledged, sent anew each time).
      it->second.again = true;
      it->second.sent = t;
    }
    resentSeq_.erase(seq);
  }
  if (wasEmpty) session_->raiseLater({&inFlight_}, shared_from_this());
}

std::vector<uint32_t> Connection::CollectOverdue(Clock::time_point now) {
  std::vector<uint32_t> overdue;
  std::unique_lock lk(mu_);
  auto threshold = now - effectiveTimeoutLocked();
  for (auto& [seq, f] : timeSentSeq_) {
    if (resentSeq_.contains(seq) || !(f.sent < threshold)) continue;
    overdue.push_back(seq);
    resentSeq_.insert(seq);
    halveWindowLocked();
  }
  // The timeout backs off until the next round-trip sample: resent packets give none, so a queue
  // that delays packets past the timeout would otherwise keep every packet being sent again.
  if (!overdue.empty() && backoff_ < kMaxBackoff) ++backoff_;
  return overdue;
}

awaitable<Status> Connection::waitForSendWindow() {
  auto ex = co_await asio::this_coro::executor;
  auto until = Clock::now() + kMaxWait;
  for (;;) {
    {
      std::shared_lock lk(mu_);
      if (static_cast<double>(timeSentSeq_.size()) < windowSize_) co_return Status{};
    }
    if (session_->life_.Ended()) co_return Fail(ErrSessionClosed());
    if (sendWindowUpdate_.TryTake()) continue;
    if (Clock::now() >= until) co_return Fail(ErrMaxWait());
    detail::Park p(ex, &session_->deadlines_);
    sendWindowUpdate_.On(p);
    session_->life_.On(p);
    co_await p.Wait(until);
  }
}

void Connection::markGone() {
  if (!gone_.exchange(true)) session_->carrierGone();
}

awaitable<void> Connection::tx(Keep keep) {
  (void)keep;
  Session& s = *session_;
  for (;;) {
    uint32_t seq = s.getResendSeq();
    if (s.life_.Ended()) co_return;
    if (seq == 0) {
      auto room = co_await waitForSendWindow();
      if (!room) {
        if (room.error() == ErrMaxWait()) continue;
        co_return;
      }
      seq = co_await s.getSendSeq();
      if (seq == 0) co_return;
    }
    auto data = s.GetDataToSend(seq);
    if (!data) {
      std::unique_lock lk(mu_);
      timeSentSeq_.erase(seq);
      resentSeq_.erase(seq);
      continue;
    }
    auto op = s.sendWith_(localClientID_, remoteClientID_, std::move(*data), s.writeTimeout());
    Status st = co_await std::move(op);
    if (st) {
      MarkSent(seq, Clock::now());
      continue;
    }
    if (s.IsClosed() || s.life_.Ended()) co_return;
    if (st.error() == ErrConnClosed()) {
      // This carrier is gone; the number it holds is not in flight anywhere, so it goes back for
      // the other carriers (dropped here, the stream would stall at it for good).
      markGone();
      co_await s.queues_.PushResend(seq, s.life_);
      co_return;
    }
    if (!AlreadyLogged(st.error())) log::Println(st.error().Message());
    s.checkSilence();
    {
      std::unique_lock lk(mu_);
      halveWindowLocked();
    }
    s.updateConnWindowSize();
    if (!co_await s.queues_.PushResend(seq, s.life_)) co_return;
    if (!co_await detail::SleepOn(s.life_, kMaxWait)) co_return;
  }
}

awaitable<void> Connection::sendAck(Keep keep) {
  (void)keep;
  Session& s = *session_;
  for (;;) {
    {
      std::shared_lock lk(mu_);
      if (sendAckQueue_.Empty()) {
        // Nothing owed: wait for a received packet instead of ticking.
        lk.unlock();
        if (!co_await detail::WaitNotice(s.life_, ackQueued_)) co_return;
        continue;
      }
    }
    if (!co_await detail::SleepOn(s.life_, Ms(s.config0_.SendAckInterval))) co_return;
    ++s.timerWakeups_;
    AckRuns runs;
    {
      std::unique_lock lk(mu_);
      if (sendAckQueue_.Empty()) continue;
      runs = BuildAckRuns(sendAckQueue_, s.config0_.MaxAckSeqListSize);
    }
    pb::Packet p;
    for (uint32_t v : runs.starts) p.add_ack_start_seq(v);
    for (uint32_t v : runs.counts) p.add_ack_seq_count(v);
    p.set_bytes_read(s.GetBytesRead());
    std::string data;
    if (!p.SerializeToString(&data)) {
      log::Println("encode acknowledgement packet failed");
      if (!co_await detail::SleepOn(s.life_, kMaxWait)) co_return;
      continue;
    }
    auto op = s.sendWith_(localClientID_, remoteClientID_, std::move(data), s.writeTimeout());
    Status st = co_await std::move(op);
    if (st) {
      s.setBytesReadSentTime(Clock::now());
      continue;
    }
    if (st.error() == ErrConnClosed()) {
      // A carrier that only acknowledges (nothing to send) finds out here that it is gone.
      markGone();
      co_return;
    }
    if (s.life_.Ended()) co_return;
    if (!AlreadyLogged(st.error())) log::Println(st.error().Message());
    if (!co_await detail::SleepOn(s.life_, kMaxWait)) co_return;
  }
}

awaitable<void> Connection::checkTimeout(Keep keep) {
  (void)keep;
  Session& s = *session_;
  for (;;) {
    if (SendWindowUsed() == 0) {
      // Nothing in flight here: wait for a send instead of ticking.
      if (!co_await detail::WaitNotice(s.life_, inFlight_)) co_return;
      continue;
    }
    if (!co_await detail::SleepOn(s.life_, Ms(s.config0_.CheckTimeoutInterval))) co_return;
    ++s.timerWakeups_;
    // Queued after the lock is released, so a full resend queue never stalls this carrier's sender.
    auto overdue = CollectOverdue(Clock::now());
    s.checkSilence();
    for (uint32_t seq : overdue) {
      if (!co_await s.queues_.PushResend(seq, s.life_)) co_return;
    }
    if (!overdue.empty()) s.updateConnWindowSize();
  }
}

}  // namespace karvel::zeq
