#pragma once
// One WebSocket connection to an overlay node. Every operation runs on the owner's strand: Read,
// Write and the deadline setters must be called from a coroutine on that strand; Close may be called
// from anywhere (it posts to the strand). Writes are serialised in call order, and read and write
// deadlines close the socket when they pass, which ends the pending operation with an error.
#include <atomic>
#include <chrono>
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
  // Writes one frame. timeout: the write deadline is set to that long after the write gets its
  // turn (writes queued behind a slow one do not spend their time waiting); nullopt clears it.
  awaitable<Status> Write(FrameKind kind, std::string data, std::optional<Clock::duration> timeout);

  // Closes the TCP connection (no close frame); safe from any thread, idempotent.
  void Close();
  bool Closed() const;

  struct Impl;

 private:
  explicit WsConn(Strand strand);
  Strand strand_;
  std::string addr_;
  std::atomic<bool> writeFailureSeen_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace karvel::client
