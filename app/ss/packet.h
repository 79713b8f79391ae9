#pragma once
// The Shadowsocks AEAD packet format over a UDP socket: [salt][sealed payload], each packet keyed
// by its own salt with a zero nonce. Sealing and opening happen in the caller's buffer: a sender
// leaves kHeadroom bytes before its payload for the salt and kTagSize after it for the tag.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "app/ss/cipher.h"
#include "app/ss/salt_filter.h"
#include "base/asio.h"
#include "base/error.h"

namespace karvel::ss {

// Sealing and opening of single packets, free of I/O. Not for concurrent use. A packet whose salt
// is in filter is refused; the salt of each packet that opens is added to it, so a recorded
// datagram sent again is refused.
class PacketCrypter {
 public:
  explicit PacketCrypter(std::shared_ptr<const AeadCipher> cipher, BloomRing& filter = SaltFilter());
  ~PacketCrypter();

  size_t Overhead() const;
  // Seals buf[off, off + len) in place, writing a fresh salt (remembered in the replay filter, or
  // the given one) before it and the tag after it; returns the whole packet.
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> buf, size_t off, size_t len,
                                  std::span<const uint8_t> salt = {});
  // Opens a received packet in place; the payload view lies inside packet.
  Result<std::span<uint8_t>> Open(std::span<uint8_t> packet);

 private:
  std::shared_ptr<const AeadCipher> cipher_;
  BloomRing* filter_;
  std::unique_ptr<AeadSession> seal_;
  std::unique_ptr<AeadSession> open_;
};

class PacketConn {
 public:
  // Room a sender leaves before and after the payload in its buffer.
  static constexpr size_t kHeadroom = kMaxSaltSize;
  static constexpr size_t kTailroom = kTagSize;

  PacketConn(udp::socket s, std::shared_ptr<const AeadCipher> cipher);
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  udp::socket& Socket();

  // Receives one datagram into buf and opens it in place; the payload view lies inside buf. from
  // gets the sender (an IPv4 peer of a dual-stack socket as a plain IPv4 endpoint).
  awaitable<Result<std::span<uint8_t>>> ReceiveFrom(std::span<uint8_t> buf, udp::endpoint& from);
  // Sends buf[off, off + len), sealed in place (off >= kHeadroom, kTailroom bytes free after).
  awaitable<Status> SendTo(std::span<uint8_t> buf, size_t off, size_t len, const udp::endpoint& to);

  // Every later ReceiveFrom fails with ErrTimeout once it has waited this long for a datagram
  // (re-armed by each call, like a read deadline of now plus timeout).
  void SetReadTimeout(std::chrono::nanoseconds timeout);
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  PacketCrypter crypter_;
};

// A UDP socket on any local port that can reach IPv4 and IPv6 peers (dual-stack when the host has
// IPv6, else IPv4 only).
Result<udp::socket> OpenAnyPort(const Executor& ex);

}  // namespace karvel::ss
