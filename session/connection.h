#pragma once
#include <atomic>
// One carrier of a session: a local and a remote carrier identifier, a congestion window in
// packets, the packets in flight on it, the acknowledgements it owes and its retransmission timeout.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "session/seq.h"
#include "session/wait.h"

namespace karvel::zeq {

class Session;

// The key of a carrier in its session: "local - remote".
std::string connKey(const std::string& localClientID, const std::string& remoteClientID);

// The runs of one acknowledgement packet.
struct AckRuns {
  std::vector<uint32_t> starts;
  std::vector<uint32_t> counts;  // empty when every run has length 1
};

// Pops runs of consecutive numbers from heap, oldest first, at most maxRuns of them. Duplicates
// start runs of their own; numbers left over stay in the heap.
AckRuns BuildAckRuns(SeqHeap& heap, int32_t maxRuns);

// The retransmission timeout after one acknowledgement measured rtt: it moves by less than 100 ms
// toward three times rtt, and stays within [min, max]. The floor matters on fast paths: a timeout
// below the acknowledgement period would resend packets that were delivered and only wait for
// their acknowledgement.
std::chrono::nanoseconds NextRetransmissionTimeout(std::chrono::nanoseconds rto, std::chrono::nanoseconds rtt,
                                                   std::chrono::nanoseconds max,
                                                   std::chrono::nanoseconds min = std::chrono::nanoseconds{0});

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(Session* session, std::string localClientID, std::string remoteClientID, double initialWindowSize);

  const std::string& LocalClientID() const { return localClientID_; }
  const std::string& RemoteClientID() const { return remoteClientID_; }

  // Starts the sender, the acknowledger and the timeout checker on the session's task group.
  void Start();

  size_t SendWindowUsed() const;
  std::chrono::nanoseconds RetransmissionTimeout() const;
  double WindowSize() const;
  // True when the heap was empty (the acknowledger waits for that). A heap holding max numbers
  // takes no more: the peer sends the packet again and it is acknowledged then.
  bool SendAck(uint32_t seq, size_t max = SIZE_MAX);
  size_t SendAckQueueLen() const;
  // Bookkeeping of one acknowledged number; sentByThis: the acknowledgement came on this carrier.
  void ReceiveAck(uint32_t seq, bool sentByThis);
  void setWindowSize(double w);
  // This carrier's share of the session window: window / sum * packets, not below the floor.
  void rebalance(double sum, double packets);

  // A successful send of seq at t: a resend restarts its timeout and marks it as sent again.
  void MarkSent(uint32_t seq, Clock::time_point t);
  // One timeout pass at now: marks every overdue packet as resent and halves the window once for
  // each, and doubles the timeout in use (up to the maximum, until the next round-trip sample)
  // when any was overdue; returns them in order, for queueing after the lock is released.
  std::vector<uint32_t> CollectOverdue(Clock::time_point now);

 private:
  friend class Session;
  // The tasks hold their carrier and session from the moment they are made, not only once they
  // first run: a session dropped right after it started must not be freed under them.
  using Keep = std::pair<std::shared_ptr<Connection>, std::shared_ptr<Session>>;
  awaitable<void> tx(Keep keep);
  awaitable<void> sendAck(Keep keep);
  awaitable<void> checkTimeout(Keep keep);
  // Waits for room in this carrier's window: no error, the max-wait error, or session closed.
  awaitable<Status> waitForSendWindow();
  void halveWindowLocked();
  // ReceiveAck without raising sendWindowUpdate; true when this carrier had the packet in flight
  // (the caller raises it once for a whole acknowledgement packet).
  bool takeAck(uint32_t seq, bool sentByThis);

  Session* session_;
  const std::string localClientID_;
  const std::string remoteClientID_;
  const std::string key_;
  detail::Notice sendWindowUpdate_;  // strand-confined
  detail::Notice ackQueued_;         // the acknowledgement heap is no longer empty
  detail::Notice inFlight_;          // a packet is in flight again after none was

  // A packet in flight on this carrier: when it was last sent here, and whether it was sent here
  // again since (its acknowledgement then says nothing about the round trip).
  struct InFlight {
    Clock::time_point sent;
    bool again = false;
  };

  mutable std::shared_mutex mu_;
  double windowSize_;
  std::map<uint32_t, InFlight> timeSentSeq_;
  std::set<uint32_t> resentSeq_;
  SeqHeap sendAckQueue_;
  std::chrono::nanoseconds retransmissionTimeout_;  // the estimate from round-trip samples
  // Timeout passes that found overdue packets since the last round-trip sample: each doubles the
  // timeout in use, up to the maximum.
  static constexpr int kMaxBackoff = 16;
  int backoff_ = 0;
  std::chrono::nanoseconds effectiveTimeoutLocked() const;
  // Set by whichever of the carrier's senders first finds it closed for good, so that the
  // session counts the carrier as gone once.
  std::atomic<bool> gone_{false};
  void markGone();
};

std::shared_ptr<Connection> NewConnection(Session* session, std::string localClientID, std::string remoteClientID,
                                          double initialWindowSize);

}  // namespace karvel::zeq
