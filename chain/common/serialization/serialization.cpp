/*
 * Encodes integers and byte strings to a Writer and decodes them from a Reader. Multi-byte
 * integers pass through WriteLE and ReadLE, whose shifts make the result independent of the byte
 * order of the host, except that the compact integer lays out its own buffer when written. Reads
 * of values go through ReadFull, which turns short reads into complete ones or an error. A failed
 * read does not give back the bytes it has already taken from the source.
 */
#include "chain/common/serialization/serialization.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace karvel::chain::serialization {
namespace {

// Upper bound on how far ReadVarBytes grows its buffer before the source has to deliver the bytes.
constexpr size_t kReadChunk = 64 * 1024;

Error EofError() { return Error::New("got EOF, can not get the next byte"); }

template <size_t N>
Status WriteLE(Writer& w, uint64_t v) {
  std::array<uint8_t, N> b;
  for (size_t i = 0; i < N; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return w.Write(b);
}

template <size_t N>
Result<uint64_t> ReadLE(Reader& r) {
  std::array<uint8_t, N> b;
  if (auto st = ReadFull(r, b); !st) return Fail(st.error());
  uint64_t v = 0;
  for (size_t i = 0; i < N; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

}  // namespace

Status BufferWriter::Write(ByteSpan data) {
  data_.insert(data_.end(), data.begin(), data.end());
  return {};
}

Result<size_t> BufferReader::Read(std::span<uint8_t> out) {
  // pos_ never passes data_.size(), because n is capped by what is left, so the subtraction cannot
  // wrap.
  size_t n = std::min(out.size(), data_.size() - pos_);
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status ReadFull(Reader& r, std::span<uint8_t> data) {
  size_t got = 0;
  while (got < data.size()) {
    auto n = r.Read(data.subspan(got));
    // A reader may return fewer bytes than asked, so the loop continues with the rest. An error of
    // the source and its plain end both come out as the same EOF error.
    if (!n || *n == 0) return Fail(EofError());
    got += *n;
  }
  return {};
}

Status WriteUint8(Writer& w, uint8_t v) { return WriteLE<1>(w, v); }
Status WriteUint16(Writer& w, uint16_t v) { return WriteLE<2>(w, v); }
Status WriteUint32(Writer& w, uint32_t v) { return WriteLE<4>(w, v); }
Status WriteUint64(Writer& w, uint64_t v) { return WriteLE<8>(w, v); }

Status WriteVarUint(Writer& w, uint64_t v) {
  std::array<uint8_t, 9> b{};
  size_t len;
  // 0xFD to 0xFF are markers, so 253 is the first value that needs the longer form: FD FD 00.
  if (v < 0xFD) {
    b[0] = static_cast<uint8_t>(v);
    len = 1;
  } else if (v <= 0xFFFF) {
    b[0] = 0xFD;
    len = 3;
  } else if (v <= 0xFFFFFFFF) {
    b[0] = 0xFE;
    len = 5;
  } else {
    b[0] = 0xFF;
    len = 9;
  }
  // Byte i holds bits 8 * (i - 1) and up, since b[0] is the marker; for one-byte values the loop
  // does not run.
  for (size_t i = 1; i < len; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (i - 1)));
  return w.Write(ByteSpan(b.data(), len));
}

Status WriteVarBytes(Writer& w, ByteSpan data) {
  if (auto st = WriteVarUint(w, data.size()); !st) return st;
  return w.Write(data);
}

Status WriteVarString(Writer& w, std::string_view s) { return WriteVarBytes(w, common::AsBytes(s)); }

Result<uint8_t> ReadUint8(Reader& r) {
  auto v = ReadLE<1>(r);
  if (!v) return Fail(v.error());
  return static_cast<uint8_t>(*v);
}
Result<uint16_t> ReadUint16(Reader& r) {
  auto v = ReadLE<2>(r);
  if (!v) return Fail(v.error());
  return static_cast<uint16_t>(*v);
}
Result<uint32_t> ReadUint32(Reader& r) {
  auto v = ReadLE<4>(r);
  if (!v) return Fail(v.error());
  return static_cast<uint32_t>(*v);
}
Result<uint64_t> ReadUint64(Reader& r) { return ReadLE<8>(r); }

Result<uint64_t> ReadVarUint(Reader& r, uint64_t max_value) {
  auto marker = ReadUint8(r);
  if (!marker) return Fail(marker.error());
  Result<uint64_t> v;
  switch (*marker) {
    case 0xFD: v = ReadLE<2>(r); break;
    case 0xFE: v = ReadLE<4>(r); break;
    case 0xFF: v = ReadLE<8>(r); break;
    default: v = *marker; break;
  }
  if (!v) return v;
  // The limit is inclusive and is checked after the whole value has been read.
  if (max_value != 0 && *v > max_value) return Fail("value out of range");
  return v;
}

Result<Bytes> ReadVarBytes(Reader& r) {
  auto len = ReadVarUint(r, 0);
  if (!len) return Fail(len.error());
  Bytes out;
  uint64_t left = *len;
  while (left > 0) {
    // A length of 70000 is read as 65536 and then 4464 bytes.
    size_t step = static_cast<size_t>(std::min<uint64_t>(left, kReadChunk));
    size_t at = out.size();
    out.resize(at + step);
    if (auto st = ReadFull(r, std::span<uint8_t>(out.data() + at, step)); !st) return Fail(st.error());
    left -= step;
  }
  return out;
}

Result<std::string> ReadVarString(Reader& r) {
  auto b = ReadVarBytes(r);
  if (!b) return Fail(b.error());
  return common::ToString(*b);
}

}  // namespace karvel::chain::serialization
