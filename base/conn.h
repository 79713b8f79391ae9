#pragma once
// Stream connections and listeners as the tunnel and proxy layers see them, whatever carries them
// (a TCP socket, an overlay session, a relay session).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/error.h"

namespace karvel {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; an error at the end of the stream (ErrEOF()) or on failure.
  virtual awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) = 0;
  // Writes everything or fails.
  virtual awaitable<Result<std::size_t>> Write(asio::const_buffer buf) = 0;
  // Safe to call from any thread and more than once; pending reads and writes end.
  virtual Status Close() = 0;
  // Like Close, but the peer sees an error rather than a clean end (a TCP reset).
  virtual Status Abort() { return Close(); }
  // Completes once a connection whose reads have ended has finished closing; true when data may
  // have been lost on it (written data the peer never acknowledged, or a stream from the peer that
  // was cut short). A copy that forwards the connection's stream then aborts its destination.
  virtual awaitable<bool> EndedWithLoss() { co_return false; }
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual awaitable<Result<std::shared_ptr<Conn>>> Accept() = 0;
  virtual Status Close() = 0;
  virtual std::string Addr() const = 0;
};

// "EOF": the peer ended the stream.
const Error& ErrEOF();

// A TCP socket as a Conn. Close shuts the socket down (safe from any thread, it wakes pending
// operations); the descriptor itself is released when the last owner lets go.
class TcpConn : public Conn {
 public:
  explicit TcpConn(tcp::socket socket);
  ~TcpConn() override;
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  Status Close() override;
  // No FIN is sent: the socket gets a zero linger and the reset leaves when the last owner lets go.
  Status Abort() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Connects to host:port; a zero timeout waits as long as the system does.
  static awaitable<Result<std::shared_ptr<TcpConn>>> Dial(std::string address, std::chrono::milliseconds timeout);

 private:
  tcp::socket socket_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
};

class TcpListener : public Listener {
 public:
  // Listens on host:port (port 0: any free port).
  static Result<std::unique_ptr<TcpListener>> Listen(Executor ex, const std::string& address);
  ~TcpListener() override;
  awaitable<Result<std::shared_ptr<Conn>>> Accept() override;
  Status Close() override;
  std::string Addr() const override { return addr_; }
  uint16_t Port() const { return port_; }

 private:
  explicit TcpListener(tcp::acceptor acceptor);
  tcp::acceptor acceptor_;
  std::string addr_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

// "host:port" with IPv6 hosts in brackets.
std::string JoinHostPort(const std::string& host, uint16_t port);
// Splits "host:port" ("[::1]:80" too); fails with "missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

}  // namespace karvel
