#pragma once
// One WebSocket connection to an overlay node. The socket runs on the owner's strand: Read and the
// deadline setters must be called from a coroutine on that strand; Write, WriteThen and Close may be
// called from anywhere. Read and write deadlines close the socket when they pass, which ends the
// pending operation with an error.
//
// How a frame goes out: a writer queues it under the queue's lock (any thread). The first frame
// that finds the queue idle starts the drain on the strand; frames queued meanwhile are written
// by that same drain one after another, so a busy connection costs no hand-off per frame on its
// way in. Each frame gets its write deadline when its turn comes, and its result goes back alone
// to whoever queued it (an awaiting coroutine is resumed on its own executor). A write that
// fails closes the connection, and every frame still queued then fails at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "client/config.h"
#include "client/proxy_dial.h"

namespace karvel::client {

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using Clock = std::chrono::steady_clock;
  enum class FrameKind { Text, Binary, Ping };
  struct Frame {
    bool text = false;
    std::string data;
  };

  struct DialOptions {
    std::string addr;  // host:port; the URL is "ws://" addr with no path
    DialContextFunc dialHook;
    std::chrono::milliseconds handshakeTimeout{5000};
    EnvLookup env;  // proxy settings; empty: the process environment
    Context ctx = Context::Background();
  };

  // Dials, passes through the proxy when the environment names one, and shakes hands, all within
  // the handshake time-out. Must be called on strand.
  static awaitable<Result<std::shared_ptr<WsConn>>> Dial(Strand strand, DialOptions opts);
  ~WsConn();

  Strand strand() const { return strand_; }
  // The node's address as dialled (host:port).
  const std::string& Addr() const { return addr_; }
  // True for the first call only: whoever sees a write fail first logs it for the connection.
  bool FirstWriteFailure() { return !writeFailureSeen_.exchange(true); }

  // Set on the strand before reading.
  void SetReadLimit(std::size_t bytes);
  void SetReadDeadline(Clock::time_point t);
  // Replaces the write deadline for the write in flight and the next ones (nullopt: none).
  void SetWriteDeadline(std::optional<Clock::time_point> t);
  // Called on the strand for every pong received.
  void SetPongHandler(std::function<void()> fn);

  // Reads one data frame (pings are answered and pongs reported inside).
  awaitable<Result<Frame>> Read();
  // Writes one frame, in call order with the other writes. timeout: the write deadline is set to
  // that long after the write gets its turn (writes queued behind a slow one do not spend their
  // time waiting); nullopt clears it. A cancelled wait ends with "write: abandoned"; the frame
  // still goes out in its turn.
  awaitable<Status> Write(FrameKind kind, std::string data, std::optional<Clock::duration> timeout);
  // The same without waiting: done runs on the strand with the write's result.
  void WriteThen(FrameKind kind, std::string data, std::optional<Clock::duration> timeout,
                 std::function<void(Status)> done);

  // A queued frame and whoever learns its result.
  struct WriteReq {
    virtual ~WriteReq() = default;
    // Takes the result; only the first call counts.
    virtual void Finish(Status st) = 0;
    FrameKind kind = FrameKind::Binary;
    std::string data;
    std::optional<Clock::duration> timeout;
  };

  // Drops the queued frames without telling anyone: for a context that shuts down and destroys
  // the drain's handlers unrun.
  void DropQueue();

  // Closes the TCP connection (no close frame); safe from any thread, idempotent.
  void Close();
  bool Closed() const;

  struct Impl;

 private:
  explicit WsConn(Strand strand);
  void Enqueue(std::shared_ptr<WriteReq> r);
  void WriteNext();  // on the strand
  Strand strand_;
  std::string addr_;
  std::atomic<bool> writeFailureSeen_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace karvel::client
