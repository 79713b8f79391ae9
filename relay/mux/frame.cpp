/*
 * Turns multiplexer frames into bytes and back, one byte at a time, so the host's byte order does
 * not matter. DecodeFrame keeps no state: after nullopt the caller tries again with more bytes,
 * and after a frame it moves on by consumed. The data of a window update then goes to
 * ParseWindowUpdate.
 */
#include "relay/mux/frame.h"

namespace karvel::relay::mux {

namespace {
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  // Widened before the shift: a byte of 0x80 or more, shifted by 24 as a signed int, would reach
  // the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

const Error& ErrInvalidProtocol() {
  static const Error e = Error::New("invalid protocol");
  return e;
}

void PutHeader(std::span<uint8_t, kHeaderSize> out, uint8_t version, uint8_t cmd, uint16_t length, uint32_t sid) {
  out[0] = version;
  out[1] = cmd;
  out[2] = static_cast<uint8_t>(length);
  out[3] = static_cast<uint8_t>(length >> 8);
  PutLe32(out.data() + 4, sid);
}

Result<std::optional<Frame>> DecodeFrame(ByteSpan in, uint8_t version) {
  if (in.size() < kHeaderSize) return std::optional<Frame>{};
  Frame f;
  f.version = in[0];
  f.cmd = in[1];
  const uint16_t len = Le16(in.data() + 2);
  f.sid = Le32(in.data() + 4);
  // The header alone tells a bad frame: refuse it before waiting for data that may never come.
  if (f.version != version || f.cmd > kCmdUPD) return Fail(ErrInvalidProtocol());
  if (f.cmd == kCmdUPD && len != kUpdSize) return Fail(ErrInvalidProtocol());
  // A header that announces 3 bytes needs 11 in all; with 10 there is no frame yet.
  if (in.size() < kHeaderSize + len) return std::optional<Frame>{};
  f.data = in.subspan(kHeaderSize, len);
  f.consumed = kHeaderSize + len;
  return std::optional<Frame>(f);
}

WindowUpdate ParseWindowUpdate(std::span<const uint8_t, kUpdSize> data) {
  return WindowUpdate{Le32(data.data()), Le32(data.data() + 4)};
}

void PutWindowUpdate(std::span<uint8_t, kUpdSize> out, WindowUpdate u) {
  PutLe32(out.data(), u.consumed);
  PutLe32(out.data() + 4, u.window);
}

}  // namespace karvel::relay::mux
