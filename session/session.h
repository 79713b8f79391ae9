#pragma once
// One end of a reliable, ordered, flow-controlled stream (or message stream) spread over several
// unreliable carriers. The provider of the carriers gives a send callback and feeds every packet it
// receives into ReceiveWith.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/errors.h"
#include "session/seq.h"
#include "session/wait.h"

namespace karvel::zeq {

namespace pb {
class Packet;
}

// A network address value as the provider names it.
class Addr {
 public:
  virtual ~Addr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
};
using AddrPtr = std::shared_ptr<const Addr>;

// Delivers one encoded packet from the local carrier to the peer's paired carrier within the
// write timeout (0: none). Returning ErrConnClosed() stops the calling carrier's sender and
// acknowledger. The callback runs on the session's strand and may suspend.
using SendWithFunc = std::function<awaitable<Status>(std::string localClientID, std::string remoteClientID,
                                                     std::string data, std::chrono::nanoseconds writeTimeout)>;

// The result of a read or a write: the bytes moved and, when it stopped early, why.
struct IoResult {
  size_t n = 0;
  std::optional<Error> err;
  bool ok() const { return !err; }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Feeds one packet received on the carrier (local, remote) as seen from this side.
  Status ReceiveWith(const std::string& localClientID, const std::string& remoteClientID, std::string_view data);

  // Sends the handshake and waits for the peer's, then starts the session.
  awaitable<Status> Dial(Context ctx);
  // For a session whose first packet was the peer's handshake: starts it and answers.
  awaitable<Status> Accept();

  awaitable<IoResult> Read(asio::mutable_buffer buf);
  awaitable<IoResult> Write(asio::const_buffer data);
  // Returns at once; the session delivers what it still can and closes in the background.
  Status Close();
  // Ends a stream that was cut short (its source failed): nothing more is delivered, and the
  // peer is told that data may be missing, so it never takes the end for a complete stream.
  Status Abort();
  // Completes once the session is closed and all its tasks have ended.
  awaitable<void> WaitClosed() const;

  // The zero time point means no deadline.
  void SetDeadline(Clock::time_point t);
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);

  AddrPtr LocalAddr() const { return localAddr_; }
  AddrPtr RemoteAddr() const { return remoteAddr_; }
  bool IsClosed() const;
  bool IsEstablished() const;
  uint64_t GetBytesRead() const;
  // Bytes written that the peer's reader has not consumed yet.
  uint32_t SendWindowUsed() const;
  bool IsStream() const { return !config_.NonStream; }
  uint32_t RecvWindowUsed() const;
  // Received packets stored and not yet read.
  size_t RecvWindowPackets() const;
  // The sum of the carriers' windows, each truncated to whole packets.
  int64_t GetConnWindowSize() const;
  void SetLinger(int32_t ms);
  Context GetContext() const { return ctx_; }
  // Once the session has ended: whether data may have been lost, because data written to it was
  // never acknowledged (the peer may not have it) or the peer closed while data of it was missing.
  bool LostData() const;

  // Negotiated values (for tests and diagnostics).
  uint32_t SendWindowSize() const;
  uint32_t SendMtu() const;
  std::vector<std::shared_ptr<Connection>> Connections() const;
  // Data packets sent and not yet acknowledged.
  size_t UnackedPackets() const;
  // Sequence numbers walked by received acknowledgements, in total.
  uint64_t AckWalks() const;
  // Passes of the session's periodic tasks (flush, bytes-read reporter, and each carrier's
  // acknowledger and timeout checker). While the session is idle they wait without passes.
  uint64_t TimerWakeups() const { return timerWakeups_.load(); }

 private:
  friend class Connection;
  friend Result<std::shared_ptr<Session>> NewSession(Executor, AddrPtr, AddrPtr, std::vector<std::string>,
                                                     std::vector<std::string>, SendWithFunc, const Config*);
  Session(Executor ex, AddrPtr localAddr, AddrPtr remoteAddr, std::vector<std::string> localClientIDs,
          std::vector<std::string> remoteClientIDs, SendWithFunc sendWith, const Config& config);

  // Coroutine bodies, run on the strand.
  awaitable<Status> dialImpl(Context ctx);
  awaitable<Status> acceptImpl();
  awaitable<IoResult> readImpl(asio::mutable_buffer buf);
  awaitable<IoResult> writeImpl(asio::const_buffer data);
  // Both hold the session alive until they end: its owner may let go right after Close.
  awaitable<void> closeTask(std::shared_ptr<Session> self);
  awaitable<void> flushTask(std::shared_ptr<Session> self);
  awaitable<void> checkBytesReadTask(std::shared_ptr<Session> self);
  // The owner let go of its last handle: the session closes as Close would (quietly when it was
  // never established), so that its own tasks do not keep it for ever.
  void ownerGone();

  // Sends one encoded packet over each target pair, one task each; success as soon as one send
  // succeeded, else the failures' texts joined with "; ".
  struct Target {
    std::string local;
    std::string remote;
    std::chrono::nanoseconds timeout;
  };
  awaitable<Status> sendToAll(std::string data, std::vector<Target> targets);
  awaitable<Status> sendHandshakePacket(std::chrono::nanoseconds writeTimeout);
  // The accepting side answers a handshake that comes again (its first answer was lost) on the
  // carrier it came on.
  static awaitable<void> answerHandshake(std::shared_ptr<Session> self, std::string local, std::string remote);
  awaitable<Status> sendClosePacket();
  awaitable<Status> flushSendBuffer();
  // Waits until n more bytes fit the send window; the room left before them.
  awaitable<Result<uint32_t>> waitForSendWindow(size_t n);

  Status handleHandshakePacket(const pb::Packet& p);
  void handleClosePacket(uint32_t endSeq);
  // Gives up on the peer: reads and writes fail, the close packet is sent without lingering.
  void failSession();
  // Ends the session when its data has gone unacknowledged for too long.
  void checkSilence();
  // A carrier's sender stopped for good ("connection closed").
  void carrierGone();
  // How long written data may stay unacknowledged before the peer counts as gone.
  std::chrono::nanoseconds silenceLimit() const;
  // The session context ends: every wait wakes and every task stops.
  void endSession();
  // Ends the session and marks it closed once its tasks have stopped.
  awaitable<void> finishClose(std::shared_ptr<Session> keep = nullptr);
  void start();

  // Operations used by the carriers.
  uint32_t getResendSeq();
  awaitable<uint32_t> getSendSeq();
  std::optional<std::string> GetDataToSend(uint32_t seq) const;
  void updateConnWindowSize();
  void updateConnWindowSizeLocked();
  void setBytesReadSentTime(Clock::time_point t);
  // Raises notices from any thread: the raise runs on the strand. keep holds the notices' owner
  // (when it is not the session) until then.
  void raiseLater(std::vector<detail::Notice*> notices, std::shared_ptr<void> keep = nullptr);

  uint32_t bytesInUseLocked() const;
  // The write timeout of every carrier send. Not the retransmission timeout: that follows the
  // round trip down to a few tens of milliseconds, far too short for a send that has to wait its
  // turn on a busy carrier.
  std::chrono::nanoseconds writeTimeout() const { return std::chrono::milliseconds(config0_.MaxRetransmissionTimeout); }

  const Executor strand_;
  const Config config0_;  // the merged settings, before SetLinger
  const AddrPtr localAddr_;
  const AddrPtr remoteAddr_;
  const std::vector<std::string> localClientIDs_;
  const SendWithFunc sendWith_;

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Context doneCtx_ = Context::Background();  // ends once closed and every task has stopped
  CancelFunc doneCancel_;
  TaskGroup tasks_;
  TaskGroup closeTasks_;

  // Strand-confined.
  detail::Lifetime life_;
  detail::Deadlines deadlines_{strand_};  // bounds of waits that are normally woken first
  detail::Notice onAccept_;
  detail::Notice sendWindowUpdate_;
  detail::Notice recvDataUpdate_;
  detail::Notice bufferFilled_;       // the send buffer got data the flush task is to cut
  detail::Notice bytesReadChanged_;   // the reader took data the reporter may have to report
  std::atomic<uint64_t> timerWakeups_{0};
  detail::SendQueues queues_;
  detail::AsyncMutex readLock_;
  detail::AsyncMutex writeLock_;
  detail::AsyncMutex acceptLock_;
  bool isAccepted_ = false;
  std::atomic<bool> answersHandshakes_{false};  // Accept succeeded
  std::atomic<int> aliveCarriers_{-1};          // carrier senders that have not stopped for good; -1 before start

  // Notices raised by other threads, waiting for one post to the strand.
  std::mutex raiseMu_;
  std::vector<std::pair<detail::Notice*, std::shared_ptr<void>>> pendingRaises_;
  bool raisePosted_ = false;

  // Guarded by mu_ (taken before any carrier's lock).
  mutable std::shared_mutex mu_;
  Config config_;
  std::vector<std::string> remoteClientIDs_;
  uint32_t sendWindowSize_;
  uint32_t recvWindowSize_;
  uint32_t sendMtu_;
  uint32_t recvMtu_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<Connection>> connList_;  // in handshake order
  Context readCtx_ = Context::Background();
  Context writeCtx_ = Context::Background();
  CancelFunc readCancel_, writeCancel_;
  bool isEstablished_ = false;
  bool isClosed_ = false;
  bool closing_ = false;       // Close was called, or the session gave up on its peer
  bool ownerClosed_ = false;   // Close or Abort was called
  bool closedByPeer_ = false;  // the peer's close packet arrived
  bool ended_ = false;
  bool giveUp_ = false;        // the peer counts as gone: close without lingering
  bool lost_ = false;          // see LostData
  bool cutShort_ = false;      // the stream ended before its writer did: the close says data is missing
  Clock::time_point lastAckProgress_;  // last acknowledgement of data, or data sent after a quiet spell
  std::string sendBuffer_;
  uint32_t sendWindowStartSeq_ = 1;
  uint32_t sendWindowEndSeq_ = 1;
  std::unordered_map<uint32_t, std::string> sendWindowData_;
  std::vector<std::unordered_map<uint32_t, std::string>::node_type> sendFree_;  // acknowledged, for reuse
  uint32_t recvWindowStartSeq_ = 1;
  uint32_t recvWindowUsed_ = 0;
  uint64_t recvCharge_ = 0;  // stored data plus a fixed cost per stored packet
  struct Received {
    std::string data;
    size_t offset = 0;  // bytes of it already read
  };
  std::unordered_map<uint32_t, Received> recvWindowData_;
  uint64_t bytesWrite_ = 0;
  uint64_t bytesRead_ = 0;
  Clock::time_point bytesReadSentTime_;
  Clock::time_point bytesReadUpdateTime_;
  uint64_t remoteBytesRead_ = 0;
  uint64_t ackWalks_ = 0;
  double sendWindowPacketCount_;
};

using SessionPtr = std::shared_ptr<Session>;

// The encoded data packet of seq carrying data: the same bytes as pb::Packet with these two fields
// set gives.
std::string EncodeDataPacket(uint32_t seq, std::string_view data);
// The same into out, reusing its room.
void EncodeDataPacketInto(std::string& out, uint32_t seq, std::string_view data);

// A new session over the carriers named by localClientIDs, with config merged over the defaults
// (none: the defaults). remoteClientIDs may be empty: the dialing side then pairs each local
// identifier with the same name on the peer.
Result<SessionPtr> NewSession(Executor ex, AddrPtr localAddr, AddrPtr remoteAddr, std::vector<std::string> localClientIDs,
                              std::vector<std::string> remoteClientIDs, SendWithFunc sendWith,
                              const Config* config = nullptr);

}  // namespace karvel::zeq
