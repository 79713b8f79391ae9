#pragma once
// Frames of the relay stream multiplexer. Every frame is an 8-byte header and its data:
//
//   offset 0  1 byte   version (1; 2 adds per-stream windows)
//          1  1 byte   command: 0 open, 1 close (the sender sends no more), 2 data, 3 no-op,
//                      4 window update (8 bytes: consumed and window, little-endian 32-bit)
//          2  2 bytes  length of the data, little-endian
//          4  4 bytes  stream id, little-endian
//          8  length   data
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace karvel::relay::mux {

using ByteSpan = std::span<const uint8_t>;

enum Cmd : uint8_t { kCmdSYN = 0, kCmdFIN = 1, kCmdPSH = 2, kCmdNOP = 3, kCmdUPD = 4 };

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kUpdSize = 8;
constexpr std::size_t kMaxFrameData = 65535;

// "invalid protocol": a frame of another version or with an unknown command; it ends the session.
const Error& ErrInvalidProtocol();

struct Frame {
  uint8_t version = 0;
  uint8_t cmd = 0;
  uint32_t sid = 0;
  ByteSpan data;  // points into the decoded input
  std::size_t consumed = 0;
};

// Writes a header into out.
void PutHeader(std::span<uint8_t, kHeaderSize> out, uint8_t version, uint8_t cmd, uint16_t length, uint32_t sid);

// Decodes the frame at the front of in: the frame, nullopt while in holds less than a whole frame,
// or ErrInvalidProtocol() for a version other than the given one, an unknown command or a window
// update whose data is not 8 bytes long.
Result<std::optional<Frame>> DecodeFrame(ByteSpan in, uint8_t version);

// The two numbers of a window update.
struct WindowUpdate {
  uint32_t consumed = 0;
  uint32_t window = 0;
};
WindowUpdate ParseWindowUpdate(std::span<const uint8_t, kUpdSize> data);
void PutWindowUpdate(std::span<uint8_t, kUpdSize> out, WindowUpdate u);

}  // namespace karvel::relay::mux
