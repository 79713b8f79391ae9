#pragma once
// UDP sockets of a relay endpoint: the system socket and EncryptUDPConn, which passes every
// datagram to or from a known peer through that peer's codec.
//
// Read: one datagram at a time (readLock) lands in the 65527-byte read buffer; when the sender
// has a decoder it is opened straight into the caller's buffer (whose capacity is checked: the
// sender picks the length), otherwise copied there and flagged as not having passed a codec.
// Write: one datagram at a time (writeLock) is sealed into the 65527-byte write buffer when the
// target has an encoder (a plaintext that would not fit is refused with "message too long"),
// else sent as given. A reader and a writer proceed side by side; nothing is allocated per datagram.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "relay/pb/vesk.pb.h"
#include "relay/stream/codec.h"
#include "relay/util/async_mutex.h"
#include "relay/wire.h"

namespace karvel::relay {

using MutSpan = std::span<uint8_t>;

// "message too long": a datagram that does not fit the largest datagram of the relay protocol.
const Error& ErrMessageTooLong();

// IP, a colon and the port (IPv6 in brackets).
std::string UDPAddrText(const udp::endpoint& ep);

struct UDPRead {
  std::size_t n = 0;
  udp::endpoint from;
};
struct UDPWritten {
  std::size_t n = 0;
  std::size_t oobn = 0;
};

class UDPConn {
 public:
  virtual ~UDPConn() = default;
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual awaitable<Result<UDPRead>> ReadFromUDP(MutSpan buf) = 0;
  // Empty when the socket is not connected.
  virtual std::string RemoteAddr() const = 0;
  virtual Status SetReadBuffer(int bytes) = 0;
  virtual Status SetWriteBuffer(int bytes) = 0;
  // To addr, or to the connected peer when none is given. Out-of-band data is not supported and
  // must be empty.
  virtual awaitable<Result<UDPWritten>> WriteMsgUDP(ByteSpan data, ByteSpan oob, std::optional<udp::endpoint> addr) = 0;
};

// The system UDP socket. Close wakes a pending read, which then fails with the closed-pipe error.
// Operations start on the socket's own strand and Close runs there too, so closing never races
// with an operation being started on another thread.
class SystemUDPConn : public UDPConn, public std::enable_shared_from_this<SystemUDPConn> {
 public:
  // Bound to host:port (port 0: any free port), not connected.
  static Result<std::shared_ptr<SystemUDPConn>> Listen(Executor ex, const std::string& address);
  // Connected to host:port.
  static Result<std::shared_ptr<SystemUDPConn>> Dial(Executor ex, const std::string& address);
  explicit SystemUDPConn(udp::socket s);
  ~SystemUDPConn() override;

  Status Close() override;
  bool IsClosed() const { return closed_.load(); }
  std::string LocalAddr() const override;
  awaitable<Result<UDPRead>> ReadFromUDP(MutSpan buf) override;
  std::string RemoteAddr() const override;
  std::optional<udp::endpoint> RemoteEndpoint() const { return remote_; }
  udp::endpoint LocalEndpoint() const { return local_; }
  Status SetReadBuffer(int bytes) override;
  Status SetWriteBuffer(int bytes) override;
  awaitable<Result<UDPWritten>> WriteMsgUDP(ByteSpan data, ByteSpan oob, std::optional<udp::endpoint> addr) override;
  // A zero time point clears the deadline. A read still waiting when its deadline passes fails
  // with "i/o timeout"; a write deadline only refuses writes started after it.
  void SetReadDeadline(std::chrono::steady_clock::time_point t);
  void SetWriteDeadline(std::chrono::steady_clock::time_point t);
  void SetDeadline(std::chrono::steady_clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

 private:
  template <typename Op>
  awaitable<std::tuple<ErrorCode, std::size_t>> OnStrand(Op op);

  udp::socket sock_;
  Strand strand_;
  udp::endpoint local_;
  std::optional<udp::endpoint> remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};  // steady ticks; 0: none
};

class EncryptUDPConn : public UDPConn {
 public:
  explicit EncryptUDPConn(std::shared_ptr<SystemUDPConn> conn);

  // Replaces any earlier codec pair of the peer. Fails with "unsupported encryption algo %v".
  Status AddCodec(const udp::endpoint& peer, const std::array<uint8_t, 32>& key, pb::EncryptionAlgo algo,
                  bool initiator);

  struct EncryptedRead {
    std::size_t n = 0;
    udp::endpoint from;
    bool encrypted = false;  // passed a codec
  };
  // buf should hold MaxUDPBufferSize bytes; a datagram whose plaintext does not fit fails with
  // the short-buffer error (the sender is still reported).
  awaitable<Result<EncryptedRead>> ReadFromUDPEncrypted(MutSpan buf, udp::endpoint* from = nullptr);
  awaitable<Result<UDPRead>> ReadFromUDP(MutSpan buf) override;

  struct EncryptedWrite {
    std::size_t n = 0;
    std::size_t oobn = 0;
    bool encrypted = false;
  };
  awaitable<Result<EncryptedWrite>> WriteMsgUDPEncrypted(ByteSpan data, ByteSpan oob, std::optional<udp::endpoint> addr);
  awaitable<Result<UDPWritten>> WriteMsgUDP(ByteSpan data, ByteSpan oob, std::optional<udp::endpoint> addr) override;

  Status Close() override;
  bool IsClosed() const;
  // A closed socket returns "closed".
  Status SetDeadline(std::chrono::steady_clock::time_point t);
  Status SetReadDeadline(std::chrono::steady_clock::time_point t);
  Status SetWriteDeadline(std::chrono::steady_clock::time_point t);
  Status SetReadBuffer(int bytes) override;
  Status SetWriteBuffer(int bytes) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  std::optional<udp::endpoint> RemoteUDPAddr() const;

  // The socket underneath, for datagrams that travel unencoded (the UDP handshake).
  const std::shared_ptr<SystemUDPConn>& Raw() const { return conn_; }

 private:
  struct Codec {
    std::shared_ptr<stream::Encoder> enc;
    std::shared_ptr<stream::Decoder> dec;
  };
  std::shared_ptr<stream::Decoder> DecoderFor(const udp::endpoint& ep) const;
  std::shared_ptr<stream::Encoder> EncoderFor(const udp::endpoint& ep) const;

  std::shared_ptr<SystemUDPConn> conn_;
  mutable std::shared_mutex codecMu_;
  std::map<udp::endpoint, Codec> codecs_;
  mutable std::shared_mutex lock_;
  bool isClosed_ = false;
  util::AsyncMutex readLock_, writeLock_;
  std::vector<uint8_t> readBuffer_, writeBuffer_;
};

// NewEncryptUDPConn: wraps a system socket and sets its buffer sizes to 65527 bytes.
Result<std::shared_ptr<EncryptUDPConn>> NewEncryptUDPConn(std::shared_ptr<SystemUDPConn> conn);

// Cipher of a relay connection key: none for ENCRYPTION_NONE, else secretbox or AES-256-GCM;
// "unsupported encryption algo %v" for other values.
Result<std::shared_ptr<stream::Cipher>> MakeCipher(const std::array<uint8_t, 32>& key, pb::EncryptionAlgo algo);

// Four zero bytes and the metadata, as one datagram to addr (none: the connected peer).
awaitable<Status> writeUDPConnMetadata(UDPConn& conn, std::optional<udp::endpoint> addr,
                                       const pb::ConnectionMetadata& md);

// The keep-alive task: a ping at once and then every interval, until done ends or the socket is
// closed. A failed send is logged ("write udp ping msg error:" and the error) and pinging goes on.
awaitable<void> sendPingMsg(std::shared_ptr<UDPConn> conn, Context done,
                            std::chrono::nanoseconds interval = std::chrono::seconds(30));

}  // namespace karvel::relay
