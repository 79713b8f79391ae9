#pragma once
// The compact binary encoding of everything that is hashed or signed: little-endian fixed-width
// integers and byte strings with a compact length prefix (one byte below 0xFD, else 0xFD, 0xFE or
// 0xFF followed by a 2-, 4- or 8-byte length).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/common/bytes.h"

namespace karvel::chain::serialization {

using common::ByteSpan;
using common::Bytes;

// A byte sink. Write takes the whole span or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(ByteSpan data) = 0;
};

// A byte source. Read fills at most data.size() bytes and returns how many; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> data) = 0;
};

// A Writer into memory; never fails.
class BufferWriter final : public Writer {
 public:
  Status Write(ByteSpan data) override;
  const Bytes& Data() const { return data_; }
  Bytes Take() { return std::move(data_); }

 private:
  Bytes data_;
};

// A Reader over bytes that the caller keeps alive.
class BufferReader final : public Reader {
 public:
  explicit BufferReader(ByteSpan data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> out) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

Status WriteUint8(Writer& w, uint8_t v);
Status WriteUint16(Writer& w, uint16_t v);
Status WriteUint32(Writer& w, uint32_t v);
Status WriteUint64(Writer& w, uint64_t v);
// The compact integer, handed to the writer in one write.
Status WriteVarUint(Writer& w, uint64_t v);
// Compact length, then the bytes; a failed length write stops before the bytes.
Status WriteVarBytes(Writer& w, ByteSpan data);
Status WriteVarString(Writer& w, std::string_view s);

// The fixed-width readers fail with "got EOF, can not get the next byte" when the source ends
// before the value is complete.
Result<uint8_t> ReadUint8(Reader& r);
Result<uint16_t> ReadUint16(Reader& r);
Result<uint32_t> ReadUint32(Reader& r);
Result<uint64_t> ReadUint64(Reader& r);
// Fails with "value out of range" when the value exceeds max_value (0: no limit).
Result<uint64_t> ReadVarUint(Reader& r, uint64_t max_value);
// A compact length, then that many bytes. The body is read in pieces, so a length that the source
// cannot back fails at its end instead of reserving the announced size up front.
Result<Bytes> ReadVarBytes(Reader& r);
Result<std::string> ReadVarString(Reader& r);

// Reads exactly data.size() bytes.
Status ReadFull(Reader& r, std::span<uint8_t> data);

}  // namespace karvel::chain::serialization
