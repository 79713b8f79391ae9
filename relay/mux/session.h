#pragma once
// The relay stream multiplexer: many reliable streams over one connection (normally the relay TCP
// connection, plain or an EncryptedStream).
//
// How bytes travel:
//   Write (any task)  -> cut into frames of at most MaxFrameSize -> per batch of up to 4 frames:
//                        the session's write lock, headers and data copied into the one write
//                        buffer, one Write on the connection. Frames never interleave; waiting
//                        writers take the lock in arrival order, so busy streams share the
//                        connection batch by batch.
//   receive task      -> reads the connection into a read buffer that holds several frames, decodes
//                        them in order and copies each data frame into its stream's chunks (taken
//                        from the session's chunk pool, appended to the last chunk when it has room).
//                        Buffered, unread bytes count against the session's receive room
//                        (MaxReceiveBuffer); once it is used up the task stops reading the connection
//                        until readers drain it. Opens go to the accept queue (AcceptBacklog); a
//                        full queue holds the connection back until someone accepts.
//   Read (any task)   -> copies out of the stream's chunks, gives spent chunks back to the pool and
//                        the bytes back to the receive room (waking the receive task when it waited).
//                        A read that finds the stream empty leaves its buffer with the stream, and
//                        the receive task copies arriving data straight into it.
//   keep-alive tasks  -> one sends a no-op every KeepAliveInterval; one checks every KeepAliveTimeout
//                        that some frame arrived since the last check, else closes the session
//                        (unless the receive room is used up, when the peer may not be to blame).
//                        A tick without data lets the pool's spare chunks go.
// One mutex guards the session's and its streams' state; it is never held across a co_await.
// Waiting readers, writers and the receive task sleep on one-slot signals that state changes fill.
// Version 2 adds a per-stream window: a writer sends no more than the peer's window beyond what
// the peer reported consumed, and a reader reports what it consumed once half a window is read.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/conn.h"
#include "base/task.h"
#include "relay/mux/frame.h"
#include "relay/util/async_mutex.h"

namespace karvel::relay::mux {

struct Config {
  int Version = 1;
  std::chrono::milliseconds KeepAliveInterval{10000};
  std::chrono::milliseconds KeepAliveTimeout{30000};
  int MaxFrameSize = 32768;
  int MaxReceiveBuffer = 4194304;
  int MaxStreamBuffer = 65536;
  int AcceptBacklog = 1024;
};

Config DefaultConfig();
// The first setting out of range, as an error.
Status VerifyConfig(const Config& c);

// "stream id overflows, should start a new connection"
const Error& ErrGoAway();
// "timeout": the accept deadline passed (a time-out, temporary).
const Error& ErrTimeout();

class Session;

class Stream : public Conn {
 public:
  ~Stream() override;
  // Bytes in arrival order; ErrEOF() once the peer closed its side and everything was read.
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  // Both ways: tells the peer no more comes (unless CloseWrite did), drops unread data; pending
  // and later reads and writes fail with "io: read/write on closed pipe".
  Status Close() override;
  // Half-close: the peer reads EOF after what was written; reading here goes on.
  awaitable<Status> CloseWrite();
  // True when the session ended before the peer closed its side: what the stream delivered may
  // be cut short.
  awaitable<bool> EndedWithLoss() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  uint32_t ID() const { return id_; }

 private:
  friend class Session;
  using Signal = asio::experimental::concurrent_channel<void(ErrorCode)>;
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    uint32_t begin = 0, end = 0;
  };

  Stream(std::shared_ptr<Session> sess, uint32_t id, Executor ex);
  // Why operations fail once the session ended (with the session's mutex held).
  Error DeadError() const;

  std::shared_ptr<Session> sess_;
  const uint32_t id_;
  // Guarded by the session's mutex.
  std::deque<Chunk> chunks_;
  std::size_t buffered_ = 0;
  bool finReceived_ = false;   // the peer sends no more
  bool finSent_ = false;       // this side sends no more
  bool closed_ = false;        // Close ran
  bool sessionDead_ = false;   // the session ended
  bool readWaiting_ = false;   // a reader found nothing and waits for data
  // The waiting reader's buffer, which the receive task fills directly, and how much it holds.
  uint8_t* waitBuf_ = nullptr;
  std::size_t waitCap_ = 0, direct_ = 0;
  // Version 2 windows.
  // Counters wrap like the 32-bit numbers of the window updates that carry them.
  uint32_t numRead_ = 0, readSinceUpdate_ = 0;
  uint32_t numWritten_ = 0, peerConsumed_ = 0;
  uint32_t peerWindow_ = 0;
  Signal readSig_, writeSig_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The client side opens odd stream ids (3, 5, ...), the server side even ones (2, 4, ...).
  // conf null: the defaults. The session's tasks run on strands over ex.
  static Result<std::shared_ptr<Session>> Client(Executor ex, std::shared_ptr<Conn> conn, const Config* conf = nullptr);
  static Result<std::shared_ptr<Session>> Server(Executor ex, std::shared_ptr<Conn> conn, const Config* conf = nullptr);
  ~Session();

  awaitable<Result<std::shared_ptr<Stream>>> OpenStream();
  // The next stream the peer opened; waits up to the accept deadline when one is set.
  awaitable<Result<std::shared_ptr<Stream>>> AcceptStream();
  // Sets (or, with nullopt, clears) the deadline of AcceptStream calls that start afterwards.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends every stream and the connection; safe from any thread and more than once.
  Status Close();
  bool IsClosed() const;
  // Completes once the session's own tasks have ended (after Close or a broken connection).
  awaitable<void> Wait();
  std::size_t NumStreams() const;
  // Received data not read yet, over all streams.
  std::size_t BufferedBytes() const;
  const Config& GetConfig() const { return conf_; }
  std::string LocalAddr() const { return conn_->LocalAddr(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }
  // The id the next OpenStream takes (tests reach the end of the id space with it).
  void SetNextStreamIDForTest(uint32_t id);

 private:
  friend class Stream;
  using Signal = asio::experimental::concurrent_channel<void(ErrorCode)>;

  Session(Executor ex, std::shared_ptr<Conn> conn, Config conf, bool client);
  static Result<std::shared_ptr<Session>> Make(Executor ex, std::shared_ptr<Conn> conn, const Config* conf, bool client);
  void Start();
  void CloseWith(const Error& reason);
  // Lets go of every stream without waking anyone (the context is shutting down).
  void DropStreams();

  awaitable<void> RecvLoop();
  awaitable<void> KeepAliveLoop();
  awaitable<void> CheckLoop();
  // Handles one decoded frame; false when the receive task should end.
  awaitable<bool> Handle(const Frame& f);
  // One frame, whole, under the write lock. A failed write ends the session.
  awaitable<Status> WriteFrame(uint8_t cmd, uint32_t sid, ByteSpan data);

  // With mu_ held.
  std::unique_ptr<uint8_t[]> TakeChunk();
  void GiveChunk(std::unique_ptr<uint8_t[]> c);
  void Push(Stream& s, ByteSpan data);
  void ReturnRoom(std::size_t n);
  void ForgetStream(uint32_t id);
  Error DeadError() const;

  Executor ex_;
  std::shared_ptr<Conn> conn_;
  const Config conf_;
  const uint8_t version_;
  const std::size_t chunkSize_;

  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::unique_ptr<uint8_t[]>> pool_;
  int64_t room_;  // receive room left; reading pauses at or below zero
  uint32_t nextID_;
  bool goAway_ = false;
  bool closed_ = false;
  std::optional<Error> reason_;
  std::atomic<bool> closedFlag_{false};
  std::atomic<bool> dataReady_{false};  // a frame arrived since the last receive check
  std::atomic<bool> dataSince_{false};  // data arrived since the last keep-alive tick
  std::optional<std::chrono::steady_clock::time_point> deadline_;

  Signal roomSig_;
  Channel<std::shared_ptr<Stream>> accepts_;
  util::AsyncMutex writeMu_;
  std::vector<uint8_t> writeBuf_;
  std::vector<uint8_t> readBuf_;
  TaskGroup tasks_;
};

}  // namespace karvel::relay::mux
