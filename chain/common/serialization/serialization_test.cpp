/*
 * Checks the binary encoding against fixed hex strings and reads the results back, then covers
 * failing sinks and truncated input. RecordingWriter stands in for a real sink where the number of
 * writes or a failure at a given write matters; the other tests use the in-memory writer and
 * reader.
 */
#include "chain/common/serialization/serialization.h"

#include <gtest/gtest.h>

namespace karvel::chain::serialization {
namespace {

using common::HexDecode;
using common::HexEncode;

// Records each write; fails from the given call on.
class RecordingWriter final : public Writer {
 public:
  // fail_from counts calls from zero: 0 refuses the first write, 1 lets one through, and the
  // default -1 refuses none.
  explicit RecordingWriter(int fail_from = -1) : fail_from_(fail_from) {}
  Status Write(ByteSpan data) override {
    if (fail_from_ >= 0 && calls >= fail_from_) {
      // Refused calls are counted too, so a test can tell whether a caller kept writing after a
      // failure.
      ++calls;
      return Fail("sink closed");
    }
    ++calls;
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  int calls = 0;
  Bytes bytes;

 private:
  int fail_from_;
};

TEST(CompactEncoding, VarUintForms) {
  struct Case {
    uint64_t value;
    const char* hex;
  };
  // The values sit on both sides of each change of width: 252 and 253, 65535 and 65536, 2^32 - 1
  // and 2^32.
  const Case cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {4294967295, "feffffffff"},
      {4294967296, "ff0000000001000000"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    ASSERT_TRUE(WriteVarUint(w, c.value));
    EXPECT_EQ(HexEncode(w.bytes), c.hex) << c.value;
    EXPECT_EQ(w.calls, 1) << "one write per compact integer";
    BufferReader r(w.bytes);
    auto back = ReadVarUint(r, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(CompactEncoding, FixedWidthLittleEndian) {
  BufferWriter w;
  ASSERT_TRUE(WriteUint8(w, 0xAB));
  ASSERT_TRUE(WriteUint16(w, 0x0102));
  ASSERT_TRUE(WriteUint32(w, 0x01020304));
  ASSERT_TRUE(WriteUint64(w, static_cast<uint64_t>(int64_t{-2})));
  // Read in pieces: ab, then 0201, then 04030201, then -2 as feffffffffffffff.
  EXPECT_EQ(HexEncode(w.Data()), "ab020104030201feffffffffffffff");
  BufferReader r(w.Data());
  EXPECT_EQ(ReadUint8(r).value(), 0xAB);
  EXPECT_EQ(ReadUint16(r).value(), 0x0102);
  EXPECT_EQ(ReadUint32(r).value(), 0x01020304u);
  EXPECT_EQ(static_cast<int64_t>(ReadUint64(r).value()), -2);
}

TEST(CompactEncoding, VarBytesAndStrings) {
  struct Case {
    size_t size;
    const char* prefix;
  };
  // 70000 is 0x11170, hence 70 11 01 00 after the marker; it is also larger than one read chunk,
  // so the body is joined from two pieces.
  const Case cases[] = {{0, "00"}, {1, "01"}, {252, "fc"}, {253, "fdfd00"}, {70000, "fe70110100"}};
  for (const auto& c : cases) {
    Bytes body(c.size, 0x5A);
    BufferWriter w;
    ASSERT_TRUE(WriteVarBytes(w, body));
    std::string prefix = c.prefix;
    ASSERT_EQ(w.Data().size(), prefix.size() / 2 + c.size);
    EXPECT_EQ(HexEncode(ByteSpan(w.Data()).first(prefix.size() / 2)), prefix);
    BufferReader r(w.Data());
    auto back = ReadVarBytes(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, body);
  }
  BufferWriter w;
  // The prefix counts bytes, not characters: in UTF-8 the é takes two, which makes the length 6.
  ASSERT_TRUE(WriteVarString(w, "héllo"));
  BufferReader r(w.Data());
  EXPECT_EQ(ReadVarString(r).value(), "héllo");
}

TEST(CompactEncoding, WriterErrorsStopEarly) {
  RecordingWriter fail_first(0);
  auto st = WriteVarBytes(fail_first, Bytes(3, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sink closed");
  EXPECT_EQ(fail_first.calls, 1) << "the bytes are not written after a failed length";

  RecordingWriter fail_second(1);
  EXPECT_FALSE(WriteVarBytes(fail_second, Bytes(3, 1)));
  // Only the length byte 03 got through; the body was the second write and was refused.
  EXPECT_EQ(HexEncode(fail_second.bytes), "03");
}

TEST(CompactEncoding, ReadErrors) {
  const std::string kEof = "got EOF, can not get the next byte";
  struct Case {
    const char* name;
    const char* hex;
    std::function<Status(Reader&)> read;
    std::string message;
  };
  // Discards the value and keeps the error, so readers of different result types fit the one
  // signature in the table.
  auto drop = [](auto r) -> Status { return r ? Status{} : Fail(r.error()); };
  // Each input ends inside a value, except "fd0001", which is a complete 256 and exceeds the limit
  // of 255.
  const Case cases[] = {
      {"uint32 empty", "", [&](Reader& r) { return drop(ReadUint32(r)); }, kEof},
      {"uint32 short", "0102", [&](Reader& r) { return drop(ReadUint32(r)); }, kEof},
      {"uint64 short", "01020304050607", [&](Reader& r) { return drop(ReadUint64(r)); }, kEof},
      {"varuint marker only", "fe0102", [&](Reader& r) { return drop(ReadVarUint(r, 0)); }, kEof},
      {"varuint above max", "fd0001", [&](Reader& r) { return drop(ReadVarUint(r, 255)); }, "value out of range"},
      {"varbytes short body", "05010203", [&](Reader& r) { return drop(ReadVarBytes(r)); }, kEof},
      // A length of 2^40 backed by three bytes fails at the end of the data, without reserving it.
      {"varbytes huge length", "ff0000000000010000010203", [&](Reader& r) { return drop(ReadVarBytes(r)); }, kEof},
  };
  for (const auto& c : cases) {
    // The reader only views these bytes, so they need a variable that outlives it.
    Bytes data = HexDecode(c.hex).value();
    BufferReader r(data);
    auto st = c.read(r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
  }
  // 255 in the three-byte form, equal to the limit and therefore accepted.
  Bytes at_max = HexDecode("fdff00").value();
  BufferReader r(at_max);
  EXPECT_EQ(ReadVarUint(r, 255).value(), 255u);
}

}  // namespace
}  // namespace karvel::chain::serialization
