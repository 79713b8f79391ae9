/*
 * Encrypts and decrypts single datagrams and moves them over a UDP socket with an idle timeout.
 * SendTo has the crypter seal the payload inside the caller's buffer before sending; ReceiveFrom
 * waits for a datagram, opens it in place and returns a view into the same buffer. The socket and
 * timer state sit in a shared Impl, which suspended operations hold and the timer handler only
 * watches. Nothing here locks, so calls on one PacketConn must not run on several threads at once.
 */
#include "app/ss/packet.h"

#include <cstring>

#include "app/ss/conn.h"
#include "app/ss/salt_filter.h"

namespace karvel::ss {

namespace {

udp::endpoint ForFamily(bool v6, const udp::endpoint& to);

const Error& ErrShortPacket() {
  static const Error e = Error::New("short packet");
  return e;
}

}  // namespace

PacketCrypter::PacketCrypter(std::shared_ptr<const AeadCipher> cipher, BloomRing& filter)
    : cipher_(std::move(cipher)), filter_(&filter) {}
PacketCrypter::~PacketCrypter() = default;

size_t PacketCrypter::Overhead() const { return cipher_->IsDummy() ? 0 : cipher_->SaltSize() + kTagSize; }

Result<std::span<uint8_t>> PacketCrypter::Seal(std::span<uint8_t> buf, size_t off, size_t len,
                                               std::span<const uint8_t> salt) {
  // Compared by subtraction, as off + len could wrap: with size 100, off 90 and len 20, 20 exceeds
  // the 10 left.
  if (off > buf.size() || len > buf.size() - off) return Fail("packet outside its buffer");
  if (cipher_->IsDummy()) return buf.subspan(off, len);
  size_t salt_size = cipher_->SaltSize();
  if (off < salt_size || buf.size() - off - len < kTagSize) return Fail("no room to seal packet");
  uint8_t* salt_at = buf.data() + off - salt_size;
  if (salt.empty()) {
    RandomBytes({salt_at, salt_size});
    RememberSalt({salt_at, salt_size});
  } else {
    if (salt.size() != salt_size) return Fail("salt size error");
    // memmove, because the given salt may itself lie in buf.
    std::memmove(salt_at, salt.data(), salt_size);
  }
  // The first packet builds the session and later ones re-key it. With a zero nonce, sealing two
  // packets under one salt would repeat both key and nonce.
  if (!seal_) {
    auto s = cipher_->NewSession({salt_at, salt_size}, true);
    if (!s) return Fail(s.error());
    seal_ = std::move(*s);
  } else if (auto st = cipher_->Rekey(*seal_, {salt_at, salt_size}); !st) {
    return Fail(st.error());
  }
  seal_->Seal(buf.data() + off, len);
  return buf.subspan(off - salt_size, salt_size + len + kTagSize);
}

Result<std::span<uint8_t>> PacketCrypter::Open(std::span<uint8_t> packet) {
  if (cipher_->IsDummy()) return packet;
  size_t salt_size = cipher_->SaltSize();
  // A packet of exactly salt plus tag passes and opens to an empty payload.
  if (packet.size() < salt_size + kTagSize) return Fail(ErrShortPacket());
  auto salt = packet.subspan(0, salt_size);
  // An early refusal that saves the key set-up. TestAndAdd below decides again, since another
  // crypter sharing the filter may have added the salt meanwhile.
  if (filter_->Test(salt)) return Fail(ErrRepeatedSalt());
  if (!open_) {
    auto s = cipher_->NewSession(salt, false);
    if (!s) return Fail(s.error());
    open_ = std::move(*s);
  } else if (auto st = cipher_->Rekey(*open_, salt); !st) {
    return Fail(st.error());
  }
  size_t len = packet.size() - salt_size - kTagSize;
  if (auto st = open_->Open(packet.data() + salt_size, len); !st) return Fail(st.error());
  // Remembered only once it opened, so that packets from someone without the key cannot push real
  // salts out of the filter.
  if (filter_->TestAndAdd(salt)) return Fail(ErrRepeatedSalt());
  return packet.subspan(salt_size, len);
}

// The socket and its idle timer live here, so that a timer completion that is already queued when
// the connection goes away finds nothing to touch.
struct PacketConn::Impl {
  explicit Impl(udp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {
    ErrorCode ec;
    auto local = sock.local_endpoint(ec);
    // Stays false when the local endpoint cannot be read.
    v6 = !ec && local.address().is_v6();
  }
  udp::socket sock;
  bool v6 = false;  // family of the socket, for the destination form
  asio::steady_timer timer;
  std::chrono::nanoseconds timeout{0};
  // Moved on by each ReceiveFrom, so it may be later than the time the timer is set to.
  std::chrono::steady_clock::time_point deadline{};
  bool timer_armed = false;
  bool expired = false;
};

namespace {

// Keeps one wait pending instead of resetting the timer for each datagram. With a 60 s timeout and
// receives started at 0 s and 50 s, the timer fires at 60 s, sees the deadline at 110 s and is set
// again for then.
void ArmTimer(const std::shared_ptr<PacketConn::Impl>& impl) {
  impl->timer_armed = true;
  impl->timer.expires_at(impl->deadline);
  impl->timer.async_wait([weak = std::weak_ptr<PacketConn::Impl>(impl)](const ErrorCode& ec) {
    auto s = weak.lock();
    if (!s) return;
    s->timer_armed = false;
    if (ec) return;
    if (std::chrono::steady_clock::now() < s->deadline) {
      ArmTimer(s);  // the deadline moved on since the timer was set
      return;
    }
    // Set before the cancel, so that the receive it aborts reports ErrTimeout and not a plain
    // abort.
    s->expired = true;
    ErrorCode ignored;
    s->sock.cancel(ignored);
  });
}

}  // namespace

PacketConn::PacketConn(udp::socket s, std::shared_ptr<const AeadCipher> cipher)
    : impl_(std::make_shared<Impl>(std::move(s))), crypter_(std::move(cipher)) {}

// Closes explicitly, because a suspended operation may still hold the Impl and would keep the
// socket open.
PacketConn::~PacketConn() {
  ErrorCode ignored;
  impl_->timer.cancel();
  impl_->sock.close(ignored);
}

udp::socket& PacketConn::Socket() { return impl_->sock; }

// Takes effect at the next ReceiveFrom; one already waiting keeps its deadline.
void PacketConn::SetReadTimeout(std::chrono::nanoseconds timeout) { impl_->timeout = timeout; }

void PacketConn::Close() {
  ErrorCode ignored;
  impl_->timer.cancel();
  impl_->sock.close(ignored);
}

awaitable<Result<std::span<uint8_t>>> PacketConn::ReceiveFrom(std::span<uint8_t> buf, udp::endpoint& from) {
  // Keeps the socket and timer alive while suspended. crypter_ is still reached through this, so
  // the caller must hold the PacketConn until a datagram has been opened.
  auto impl = impl_;
  if (impl->timeout.count() > 0) {
    impl->deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(impl->timeout);
    if (!impl->timer_armed) ArmTimer(impl);
  }
  // The flag is not cleared again, so after a timeout further receives fail at once.
  if (impl->expired) co_return Fail(ErrTimeout());
  auto b = asio::buffer(buf.data(), buf.size());
  auto [ec, n] = co_await impl->sock.async_receive_from(b, from, use_tuple);
  if (ec) {
    if (impl->expired && ec == asio::error::operation_aborted) co_return Fail(ErrTimeout());
    co_return Fail(FromAsio(ec));
  }
  if (from.address().is_v6() && from.address().to_v6().is_v4_mapped()) {
    from = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()), from.port());
  }
  // from is already filled in here, so the caller knows the sender even when opening fails.
  auto opened = crypter_.Open(buf.subspan(0, n));
  if (!opened) co_return Fail(opened.error());
  co_return *opened;
}

awaitable<Status> PacketConn::SendTo(std::span<uint8_t> buf, size_t off, size_t len, const udp::endpoint& to) {
  // Overwrites the payload with its sealed form, so the same bytes cannot be passed in again for a
  // second send. buf must live until the send completes.
  auto packet = crypter_.Seal(buf, off, len);
  if (!packet) co_return Fail(packet.error());
  auto impl = impl_;
  auto dest = ForFamily(impl->v6, to);
  auto b = asio::buffer(packet->data(), packet->size());
  auto [ec, n] = co_await impl->sock.async_send_to(b, dest, use_tuple);
  if (ec) co_return Fail(FromAsio(ec));
  co_return Status{};
}

Result<udp::socket> OpenAnyPort(const Executor& ex) {
  udp::socket s(ex);
  ErrorCode ec;
  s.open(udp::v6(), ec);
  // The system default for this option varies; without clearing it the socket might refuse IPv4
  // peers.
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(udp::endpoint(udp::v6(), 0), ec);
  if (!ec) return s;
  ErrorCode ignored;
  // A failure in any of the three IPv6 steps ends up here. The socket may already be open, and
  // opening it again would fail.
  s.close(ignored);
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return Fail(FromAsio(ec));
  return s;
}

namespace {
udp::endpoint ForFamily(bool v6, const udp::endpoint& to) {
  if (v6 && to.address().is_v4()) {
    return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  if (!v6 && to.address().is_v6() && to.address().to_v6().is_v4_mapped()) {
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, to.address().to_v6()), to.port());
  }
  return to;
}

}  // namespace

}  // namespace karvel::ss
