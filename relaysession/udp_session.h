#pragma once
// UDP sessions through relays: datagrams over one UDP socket with a per-peer XSalsa20-Poly1305
// codec, to the relay's public port that the listener's exit 0 serves, plus a TCP control
// connection (introduced like a session connection) on which either side announces the end.
//
// A datagram is one header byte and a body: 1, a control message (SessionData); 2, one user
// datagram. The dialer announces its session with a plain SESSIONID datagram, several times, since
// any one may be lost; the listener admits it only while the dialer's control connection, which
// proved that it holds its overlay address's key, is up, and drops the registration when that
// connection ends. A dialer that neither sent nor was sent a datagram for kRegistrationIdle is
// dropped as well, and its control connection closed (a dialer that still wants the session sets
// it up again, as after any lost control connection): the relay exit closes a flow socket that
// was silent that long, so the registered address no longer leads to the dialer.
//
// One receive task per session reads whichever socket the session holds; received user datagrams
// wait in a queue bounded in count and in bytes. Locks: the session's lock guards its socket,
// control connection, peer, maps and queued bytes; the client's lock is never taken inside it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/asio.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "relay/udp_conn.h"
#include "relaysession/conn.h"

namespace karvel::relaysession {

class VeskSessionClient;

// A dialer as the listener names it; its text is the session key.
struct UdpSessionAddr {
  std::string sessionID;
  std::string remoteVyxAddr;
  udp::endpoint udpAddr;
  std::string Network() const { return "vsudp"; }
  std::string String() const;
};

class UdpSession : public std::enable_shared_from_this<UdpSession> {
 public:
  using Clock = std::chrono::steady_clock;
  // The relay exit's idle time of a flow socket (relay::VeskExit::kFlowIdleTimeout).
  static constexpr std::chrono::seconds kRegistrationIdle{120};
  // How often the listener looks for idle dialers.
  static constexpr std::chrono::seconds kIdleSweepInterval{1};
  struct Datagram {
    std::size_t n = 0;
    std::optional<UdpSessionAddr> from;  // none at the dialer
  };

  UdpSession(std::shared_ptr<VeskSessionClient> client, bool listener);
  ~UdpSession();

  awaitable<Result<Datagram>> ReadFrom(asio::mutable_buffer buf);
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf);
  // Listener: to the dialer named by addr. Dialer: to the listener (addr is ignored).
  awaitable<Result<std::size_t>> WriteTo(asio::const_buffer data, const UdpSessionAddr* addr);
  awaitable<Result<std::size_t>> Write(asio::const_buffer data);
  Status Close();
  bool IsClosed() const;
  bool IsListener() const { return isListener_; }
  std::string LocalAddr() const;
  // The zero time point: no deadline.
  void SetReadDeadline(Clock::time_point t);

  // Test and diagnostics.
  std::size_t RegisteredDialers() const;
  std::size_t ControlConns() const;
  // Closes the dialer's control connection (as if it were lost).
  void CloseTcpForTest();

 private:
  friend class VeskSessionClient;

  Status setSocketListener(std::shared_ptr<relay::EncryptUDPConn> c);
  awaitable<Status> DialUpSession(std::string sessionID, std::string remoteAddr, int64_t dialTimeoutMs);
  Result<std::shared_ptr<relay::EncryptUDPConn>> establishedConn() const;
  void handleUdpListenerTcp(RelayConnPtr conn, std::string dialerAddr, std::string sessionID);
  // Reads control messages until CLOSE (then the session key ends) or a failure.
  awaitable<Status> handleTcpMsg(RelayConnPtr conn, std::string key);
  Status handleMetaData(std::string_view body, const udp::endpoint& from);
  void handleConnClosed(const std::string& key);
  // Sends the plain SESSIONID datagram a few times over the socket that is current.
  static awaitable<void> announce(std::shared_ptr<UdpSession> self, std::shared_ptr<relay::EncryptUDPConn> c,
                                  std::string datagram);
  static awaitable<void> recvMsg(std::shared_ptr<UdpSession> self);
  static awaitable<void> monitor(std::shared_ptr<UdpSession> self, int64_t dialTimeoutMs);
  // Listener: drops dialers idle for kRegistrationIdle (on the client's clock).
  static awaitable<void> sweepIdle(std::shared_ptr<UdpSession> self);
  // Listener, with lock_ held in either mode: the dialer of the key was active now.
  void touchLocked(const std::string& key);
  static awaitable<void> writeClose(RelayConnPtr conn, bool thenClose);

  const std::shared_ptr<VeskSessionClient> ts_;
  const bool isListener_;
  const Executor ex_;
  std::shared_ptr<Channel<std::pair<std::string, std::optional<UdpSessionAddr>>>> recvChan_;
  TaskGroup tasks_;
  Context closeCtx_ = Context::Background();
  CancelFunc closeCancel_;

  mutable std::shared_mutex lock_;
  bool closed_ = false;
  std::shared_ptr<relay::EncryptUDPConn> udpConn_;
  int64_t recvSize_ = 0;
  Context readCtx_ = Context::Background();
  CancelFunc readCancel_ = [] {};
  RelayConnPtr tcpConn_;                                  // dialer
  std::optional<UdpSessionAddr> peer_;                    // dialer
  std::map<std::string, UdpSessionAddr> sessKeyToSessAddr_;  // listener
  std::map<std::string, UdpSessionAddr> udpAddrToSessAddr_;  // listener
  std::map<std::string, RelayConnPtr> tcpConns_;             // listener
  // Listener: session key to its last activity (clock ticks), from its control connection's
  // arrival on; atomic so that the receive path updates it under the read lock.
  std::map<std::string, std::shared_ptr<std::atomic<int64_t>>> lastActive_;
};

}  // namespace karvel::relaysession
