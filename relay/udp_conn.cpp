/*
 * Sends and receives UDP datagrams, plain or sealed with a codec chosen by peer address. The lower
 * class owns the socket, starts and cancels its operations on one strand and applies deadlines.
 * The upper class wraps it: a read receives into its own buffer and then looks up the sender's
 * codec, while a write looks up the target's codec and seals before sending. Codecs must be added
 * for a peer before its traffic is sealed or opened; other peers' datagrams pass unchanged. A
 * small loop at the end sends periodic pings over such a connection.
 */
#include "relay/udp_conn.h"

#include <cstring>

#include "base/conn.h"
#include "base/log.h"
#include "relay/util/io.h"

namespace karvel::relay {

const Error& ErrMessageTooLong() {
  static const Error e = Error::New("message too long");
  return e;
}

std::string UDPAddrText(const udp::endpoint& ep) { return JoinHostPort(ep.address().to_string(), ep.port()); }

namespace {
// Flagged as both timeout and temporary, so callers can tell an expired deadline from a broken
// socket without comparing texts.
const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout", ErrorOpts{.timeout = true, .temporary = true});
  return e;
}

// A default-constructed time point becomes 0, which the read and write paths take as no deadline.
// Being a plain integer, the value can be kept in an atomic and changed while others read it.
int64_t Ticks(std::chrono::steady_clock::time_point t) {
  return t == std::chrono::steady_clock::time_point{} ? 0 : t.time_since_epoch().count();
}

Result<udp::endpoint> Resolve(Executor ex, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  ErrorCode ec;
  udp::resolver r(ex);
  auto res = r.resolve(hp->first.empty() ? "0.0.0.0" : hp->first, hp->second, ec);
  if (ec || res.empty()) return Fail(Errorf("resolve udp {}: {}", address, ec ? ec.message() : "no address"));
  return res.begin()->endpoint();
}
}  // namespace

// The strand takes its executor from sock_, which therefore has to be initialised first. Asking
// for the remote endpoint fails on a socket that was not connected; that is no error here but
// leaves remote_ empty, which marks a listening socket.
SystemUDPConn::SystemUDPConn(udp::socket s) : sock_(std::move(s)), strand_(asio::make_strand(sock_.get_executor())) {
  ErrorCode ec;
  local_ = sock_.local_endpoint(ec);
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = r;
}

// The overload with an error code keeps a failing close from throwing out of the destructor.
SystemUDPConn::~SystemUDPConn() {
  ErrorCode ec;
  sock_.close(ec);
}

// Each step runs only if the one before succeeded, so the message carries the first failure. With
// port 0 the system picks a port, and the constructor then reads the real one from the socket.
Result<std::shared_ptr<SystemUDPConn>> SystemUDPConn::Listen(Executor ex, const std::string& address) {
  auto ep = Resolve(ex, address);
  if (!ep) return Fail(ep.error());
  udp::socket s(ex);
  ErrorCode ec;
  s.open(ep->protocol(), ec);
  if (!ec) s.bind(*ep, ec);
  if (ec) return Fail(Errorf("listen udp {}: {}", address, ec.message()));
  return std::make_shared<SystemUDPConn>(std::move(s));
}

// Connecting a UDP socket sends nothing. It fixes the peer, so that writes need no address and
// datagrams from other senders are not delivered.
Result<std::shared_ptr<SystemUDPConn>> SystemUDPConn::Dial(Executor ex, const std::string& address) {
  auto ep = Resolve(ex, address);
  if (!ep) return Fail(ep.error());
  udp::socket s(ex);
  ErrorCode ec;
  s.open(ep->protocol(), ec);
  if (!ec) s.connect(*ep, ec);
  if (ec) return Fail(Errorf("dial udp {}: {}", address, ec.message()));
  return std::make_shared<SystemUDPConn>(std::move(s));
}

// Only the first call does anything. The flag is set before the socket is closed, so an operation
// woken by the close already sees it and reports the closed pipe. The close itself may still be
// under way when this returns; the captured shared pointer keeps the object alive until it has
// run.
Status SystemUDPConn::Close() {
  if (closed_.exchange(true)) return {};
  // Pending operations end with operation_aborted and report the closed pipe.
  asio::dispatch(strand_, [self = shared_from_this()] {
    ErrorCode ec;
    self->sock_.close(ec);
  });
  return {};
}

namespace {
// Carries a cancellation of the caller's wait to the socket's strand. The socket's operation
// starts there and registers its own cancellation there, so it is cancelled there too: emitted
// from the caller's thread, the cancellation raced with that registration (and with a close).
struct CancelOnStrand {
  Strand strand;
  // Weak, so that a hook left in a caller's slot does not keep the connection and its socket
  // alive.
  std::weak_ptr<SystemUDPConn> conn;
  std::shared_ptr<asio::cancellation_signal> inner;
  void operator()(asio::cancellation_type type) {
    asio::dispatch(strand, [conn = conn, inner = inner, type] {
      // A socket gone takes its operations with it: nothing left to cancel.
      if (auto alive = conn.lock()) inner->emit(type);
    });
  }
};
}  // namespace

// Runs one socket operation on the strand and resumes the caller with its error code and byte
// count. Both come back as values in a tuple, so a failed operation does not throw. The op
// argument receives the socket and the completion handler and must start exactly one asynchronous
// operation with them.
template <typename Op>
awaitable<std::tuple<ErrorCode, std::size_t>> SystemUDPConn::OnStrand(Op op) {
  return asio::async_initiate<decltype(use_tuple), void(ErrorCode, std::size_t)>(
      [this](auto handler, Op op) {
        auto start = [this, op = std::move(op)](auto h) mutable {
          asio::dispatch(strand_, [this, op = std::move(op), h = std::move(h)]() mutable {
            // A close may have run on the strand before this did. The handler is then posted to
            // its own executor instead of being called here, and gets the same error as an
            // operation that the close interrupted.
            if (!sock_.is_open()) {
              auto ex = asio::get_associated_executor(h, sock_.get_executor());
              asio::post(ex, [h = std::move(h)]() mutable { h(asio::error::operation_aborted, 0); });
              return;
            }
            op(sock_, std::move(h));
          });
        };
        auto outer = asio::get_associated_cancellation_slot(handler);
        // Without a cancellation slot at the caller there is nothing to forward, so the extra
        // signal is not allocated.
        if (!outer.is_connected()) {
          start(std::move(handler));
          return;
        }
        auto inner = std::make_shared<asio::cancellation_signal>();
        // The hook in the caller's slot keeps the signal the operation registers with until the
        // caller resumes (which clears its slot), so after the operation's end.
        outer.template emplace<CancelOnStrand>(CancelOnStrand{strand_, weak_from_this(), inner});
        // The operation listens to the inner signal and not to the caller's slot, so a
        // cancellation can reach it only through the hook, on the strand.
        start(asio::bind_cancellation_slot(inner->slot(), std::move(handler)));
      },
      use_tuple, std::move(op));
}

std::string SystemUDPConn::LocalAddr() const { return UDPAddrText(local_); }
std::string SystemUDPConn::RemoteAddr() const { return remote_ ? UDPAddrText(*remote_) : std::string(); }

Status SystemUDPConn::SetReadBuffer(int bytes) {
  ErrorCode ec;
  sock_.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  if (ec) return Fail(Error::New(ec.message()));
  return {};
}

Status SystemUDPConn::SetWriteBuffer(int bytes) {
  ErrorCode ec;
  sock_.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  if (ec) return Fail(Error::New(ec.message()));
  return {};
}

// ReadFromUDP loads this value once at its start, so a new deadline takes effect with the next
// read and not for one already waiting.
void SystemUDPConn::SetReadDeadline(std::chrono::steady_clock::time_point t) { readDeadline_ = Ticks(t); }
void SystemUDPConn::SetWriteDeadline(std::chrono::steady_clock::time_point t) { writeDeadline_ = Ticks(t); }

// Receives one datagram and its sender. The receive writes the address into r, which lives in this
// coroutine's frame and so stays valid until the operation ends.
awaitable<Result<UDPRead>> SystemUDPConn::ReadFromUDP(MutSpan buf) {
  if (closed_) co_return Fail(util::ErrClosedPipe());
  UDPRead r;
  ErrorCode ec;
  std::size_t n = 0;
  if (int64_t d = readDeadline_.load(); d != 0) {
    auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(d));
    // A deadline already past fails at once, even if a datagram is waiting.
    if (at <= std::chrono::steady_clock::now()) co_return Fail(ErrTimeout());
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    // Whichever side ends first cancels the other. Since errors arrive as values, a failed receive
    // also counts as finished and does not leave the caller waiting for the timer. Index 1 is the
    // timer, index 0 the receive.
    auto res = co_await (OnStrand([b = asio::buffer(buf.data(), buf.size()), from = &r.from](udp::socket& s, auto h) {
                           s.async_receive_from(b, *from, std::move(h));
                         }) ||
                         timer.async_wait(use_tuple));
    if (res.index() == 1) co_return Fail(ErrTimeout());
    std::tie(ec, n) = std::get<0>(res);
  } else {
    std::tie(ec, n) = co_await OnStrand([b = asio::buffer(buf.data(), buf.size()), from = &r.from](udp::socket& s, auto h) {
      s.async_receive_from(b, *from, std::move(h));
    });
  }
  // Checked before the error code, so a read ended by a close reports the closed pipe and not an
  // aborted operation. A datagram that arrived just before the close is dropped as well.
  if (closed_) co_return Fail(util::ErrClosedPipe());
  if (ec) co_return Fail(Error::New(fmt::format("read udp {}: {}", LocalAddr(), ec.message())));
  r.n = n;
  co_return r;
}

// Sends one datagram to addr or, without one, to the connected peer. The write deadline is only
// compared with the clock before sending; no timer runs during the send. Since out-of-band data is
// refused, the second count in the result is always 0.
awaitable<Result<UDPWritten>> SystemUDPConn::WriteMsgUDP(ByteSpan data, ByteSpan oob, std::optional<udp::endpoint> addr) {
  if (closed_) co_return Fail(util::ErrClosedPipe());
  if (!oob.empty()) co_return Fail("out-of-band data is not supported");
  if (int64_t d = writeDeadline_.load(); d != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= d) {
    co_return Fail(ErrTimeout());
  }
  if (data.size() > 65535) co_return Fail(ErrMessageTooLong());
  ErrorCode ec;
  std::size_t n = 0;
  std::tie(ec, n) = co_await OnStrand([b = asio::buffer(data.data(), data.size()), addr](udp::socket& s, auto h) {
    // An explicit address needs the send-to form; the plain form works only on a socket made by
    // Dial.
    if (addr) s.async_send_to(b, *addr, std::move(h));
    else s.async_send(b, std::move(h));
  });
  // The closed flag matters only after a failure here: a send that went through is reported as
  // sent even if a close followed.
  if (ec) {
    if (closed_) co_return Fail(util::ErrClosedPipe());
    co_return Fail(Error::New(fmt::format("write udp {}: {}", LocalAddr(), ec.message())));
  }
  co_return UDPWritten{n, 0};
}

// ---- EncryptUDPConn ----

Result<std::shared_ptr<stream::Cipher>> MakeCipher(const std::array<uint8_t, 32>& key, pb::EncryptionAlgo algo) {
  switch (algo) {
    // Success with a null cipher, not an error: encoder and decoder then pass the bytes through
    // unchanged.
    case pb::ENCRYPTION_NONE: return std::shared_ptr<stream::Cipher>();
    case pb::ENCRYPTION_XSALSA20_POLY1305:
      return std::shared_ptr<stream::Cipher>(std::make_shared<stream::XSalsa20Poly1305Cipher>(key));
    case pb::ENCRYPTION_AES_GCM: return stream::NewAESGCMCipher(key);
    // A protobuf enum field can hold numbers this build does not know, so the value is named in
    // the error.
    default: return Fail(Errorf("unsupported encryption algo {}", static_cast<int>(algo)));
  }
}

EncryptUDPConn::EncryptUDPConn(std::shared_ptr<SystemUDPConn> conn)
    : conn_(std::move(conn)), readBuffer_(MaxUDPBufferSize), writeBuffer_(MaxUDPBufferSize) {}

Result<std::shared_ptr<EncryptUDPConn>> NewEncryptUDPConn(std::shared_ptr<SystemUDPConn> conn) {
  if (!conn) return Fail("unconnected udp conn");
  auto c = std::make_shared<EncryptUDPConn>(conn);
  // The kernel buffers are asked for the same size as the two datagram buffers here, and a refusal
  // fails the whole construction.
  if (auto s = conn->SetReadBuffer(MaxUDPBufferSize); !s) return Fail(s.error());
  if (auto s = conn->SetWriteBuffer(MaxUDPBufferSize); !s) return Fail(s.error());
  return c;
}

// Nonces are random and the decoder checks neither their value nor their direction. UDP may lose,
// repeat or reorder datagrams, so a strict count would refuse everything after the first loss.
// Adding a peer again replaces its codec.
Status EncryptUDPConn::AddCodec(const udp::endpoint& peer, const std::array<uint8_t, 32>& key,
                                pb::EncryptionAlgo algo, bool initiator) {
  auto cipher = MakeCipher(key, algo);
  if (!cipher) return Fail(cipher.error());
  Codec c{std::make_shared<stream::Encoder>(*cipher, initiator, false),
          std::make_shared<stream::Decoder>(*cipher, initiator, false, true)};
  std::unique_lock lk(codecMu_);
  codecs_[peer] = std::move(c);
  return {};
}

// Returns a shared pointer copied under the lock. A caller can therefore decode after the lock is
// released, and keeps its decoder even if AddCodec replaces the entry meanwhile.
std::shared_ptr<stream::Decoder> EncryptUDPConn::DecoderFor(const udp::endpoint& ep) const {
  std::shared_lock lk(codecMu_);
  auto it = codecs_.find(ep);
  return it == codecs_.end() ? nullptr : it->second.dec;
}

std::shared_ptr<stream::Encoder> EncryptUDPConn::EncoderFor(const udp::endpoint& ep) const {
  std::shared_lock lk(codecMu_);
  auto it = codecs_.find(ep);
  return it == codecs_.end() ? nullptr : it->second.enc;
}

// Reads one datagram and opens it if its sender has a codec. The lock covers the whole call,
// because readBuffer_ holds the datagram until it has been decoded or copied.
awaitable<Result<EncryptUDPConn::EncryptedRead>> EncryptUDPConn::ReadFromUDPEncrypted(MutSpan buf, udp::endpoint* from) {
  if (!conn_) co_return Fail("unconnected udp conn");
  if (IsClosed()) co_return Fail(util::ErrClosedPipe());
  if (!co_await readLock_.Lock()) co_return Fail(util::ErrClosedPipe());
  util::AsyncUnlock unlock(readLock_);
  auto r = co_await conn_->ReadFromUDP(readBuffer_);
  if (!r) {
    if (IsClosed()) co_return Fail(util::ErrClosedPipe());
    co_return Fail(r.error());
  }
  // Filled in before decoding, so the caller learns who sent a datagram even when it cannot be
  // opened.
  if (from) *from = r->from;
  ByteSpan dg(readBuffer_.data(), r->n);
  if (auto dec = DecoderFor(r->from)) {
    auto n = dec->Decode(buf, dg);
    if (!n) co_return Fail(n.error());
    co_return EncryptedRead{*n, r->from, true};
  }
  // Without a codec a datagram longer than buf is cut to fit: 100 bytes into a 60-byte buffer give
  // 60. With a codec the same mismatch is an error and nothing is cut.
  std::size_t n = std::min(buf.size(), dg.size());
  if (n > 0) std::memcpy(buf.data(), dg.data(), n);
  co_return EncryptedRead{n, r->from, false};
}

awaitable<Result<UDPRead>> EncryptUDPConn::ReadFromUDP(MutSpan buf) {
  auto r = co_await ReadFromUDPEncrypted(buf);
  if (!r) co_return Fail(r.error());
  co_return UDPRead{r->n, r->from};
}

// Seals for the target if it has a codec, then sends. The lock is held until the send completes,
// since the outgoing bytes lie in writeBuffer_ and the encoder keeps nonce state between calls.
awaitable<Result<EncryptUDPConn::EncryptedWrite>> EncryptUDPConn::WriteMsgUDPEncrypted(ByteSpan data, ByteSpan oob,
                                                                                        std::optional<udp::endpoint> addr) {
  if (!conn_) co_return Fail("unconnected udp conn");
  if (IsClosed()) co_return Fail(util::ErrClosedPipe());
  if (!co_await writeLock_.Lock()) co_return Fail(util::ErrClosedPipe());
  util::AsyncUnlock unlock(writeLock_);
  // Used only to find the codec. The send below still gets the caller's addr, so that a connected
  // socket is written without an address, which some systems require.
  std::optional<udp::endpoint> target = addr ? addr : conn_->RemoteEndpoint();
  ByteSpan out = data;
  bool encrypted = false;
  if (target) {
    if (auto enc = EncoderFor(*target)) {
      // The write buffer is the largest datagram; a plaintext that cannot fit is refused.
      if (enc->EncodedSize(data.size()) > writeBuffer_.size()) co_return Fail(ErrMessageTooLong());
      auto n = enc->Encode(writeBuffer_, data);
      if (!n) co_return Fail(n.error());
      out = ByteSpan(writeBuffer_.data(), *n);
      encrypted = true;
    }
  }
  auto w = co_await conn_->WriteMsgUDP(out, oob, addr);
  if (!w) co_return Fail(w.error());
  // Compares with the encoded length, while the result counts plaintext. With a 12-byte nonce and
  // a 16-byte tag, 100 bytes of data go out as 128, and the caller is told 100.
  if (w->n < out.size()) co_return Fail(util::ErrShortWrite());
  co_return EncryptedWrite{data.size(), w->oobn, encrypted};
}

awaitable<Result<UDPWritten>> EncryptUDPConn::WriteMsgUDP(ByteSpan data, ByteSpan oob, std::optional<udp::endpoint> addr) {
  auto w = co_await WriteMsgUDPEncrypted(data, oob, addr);
  if (!w) co_return Fail(w.error());
  co_return UDPWritten{w->n, w->oobn};
}

// The flag is set before the socket closes, so a read that the close wakes finds IsClosed true and
// reports the closed pipe.
Status EncryptUDPConn::Close() {
  std::unique_lock lk(lock_);
  isClosed_ = true;
  return conn_ ? conn_->Close() : Status{};
}

bool EncryptUDPConn::IsClosed() const {
  std::shared_lock lk(lock_);
  return isClosed_;
}

// Deadline setters report ErrClosed after a close, whereas reads and writes report the closed
// pipe.
Status EncryptUDPConn::SetDeadline(std::chrono::steady_clock::time_point t) {
  if (IsClosed()) return Fail(ErrClosed());
  conn_->SetDeadline(t);
  return {};
}
Status EncryptUDPConn::SetReadDeadline(std::chrono::steady_clock::time_point t) {
  if (IsClosed()) return Fail(ErrClosed());
  conn_->SetReadDeadline(t);
  return {};
}
Status EncryptUDPConn::SetWriteDeadline(std::chrono::steady_clock::time_point t) {
  if (IsClosed()) return Fail(ErrClosed());
  conn_->SetWriteDeadline(t);
  return {};
}
Status EncryptUDPConn::SetReadBuffer(int bytes) { return conn_->SetReadBuffer(bytes); }
Status EncryptUDPConn::SetWriteBuffer(int bytes) { return conn_->SetWriteBuffer(bytes); }
std::string EncryptUDPConn::LocalAddr() const { return conn_->LocalAddr(); }
std::string EncryptUDPConn::RemoteAddr() const { return conn_->RemoteAddr(); }
std::optional<udp::endpoint> EncryptUDPConn::RemoteUDPAddr() const { return conn_->RemoteEndpoint(); }

// Without an address the message goes to the connected peer. It passes through WriteMsgUDP like
// other data, so an encrypting connection seals it too.
awaitable<Status> writeUDPConnMetadata(UDPConn& conn, std::optional<udp::endpoint> addr, const pb::ConnectionMetadata& md) {
  auto dg = MakeUDPConnMetadata(md);
  auto w = co_await conn.WriteMsgUDP(dg, {}, addr);
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

// Takes the connection by shared pointer, so it stays open to use for as long as the loop runs.
// The first ping leaves at once, and the interval is waited out after each attempt, failed ones
// included.
awaitable<void> sendPingMsg(std::shared_ptr<UDPConn> conn, Context done, std::chrono::nanoseconds interval) {
  pb::ConnectionMetadata ping;
  ping.set_is_ping(true);
  for (;;) {
    if (done.Done()) co_return;
    if (auto s = co_await writeUDPConnMetadata(*conn, std::nullopt, ping); !s) {
      log::Printf("write udp ping msg error: {}", s.error());
      // A refused or dropped send says nothing about the next one; only a closed socket ends pinging.
      if (s.error().Is(util::ErrClosedPipe())) co_return;
    }
    // Ends the loop when the wait reports that it was cut short, so a stop need not wait for the
    // rest of the interval.
    if (!co_await SleepFor(interval, done)) co_return;
  }
}

}  // namespace karvel::relay
