/*
 * Checks the 20-byte hash type and its base58 address form: encoding and decoding against fixed
 * pairs, exact error texts, length handling, ordering, JSON and binary serialization. Hex inputs
 * become hashes through HashOf, and the first row of the address table serves several tests as the
 * known good value. No test changes shared state, so they can run in any order.
 */
#include "chain/common/uint160.h"

#include <gtest/gtest.h>

#include "chain/common/base58.h"
#include "chain/common/big.h"

namespace karvel::chain::common {
namespace {

// value() expects well-formed hex, so this is for literals only. SetBytes pads short input on the
// left, so a literal with too few digits would not be noticed here.
Uint160 HashOf(std::string_view hex) {
  Uint160 u;
  u.SetBytes(HexDecode(hex).value());
  return u;
}

struct AddressCase {
  const char* hash;
  const char* address;
};

// Row 0 is used by index in other tests and must stay the hash of NullAddress. The all-zero and
// all-ff rows are the two ends of the range, where the text length and the prefix must still hold.
const AddressCase kAddresses[] = {
    {"fd53fc1110ecbb94217ae51528912b0dfd9d9955", "VYXX1i1DRDnBCyW4LXJ6g8VwSEsxrPo6CH7p"},
    {"0000000000000000000000000000000000000000", "VYX7vESKvSfnN9hq3LSGV239iFEXbi3tpgzh"},
    {"ffffffffffffffffffffffffffffffffffffffff", "VYXXFqRSDjNxq2XGBRTgpLXGz2s2regFuaqE"},
    {"e0a326820cd09c36ebe248bd58cf4a64ea941890", "VYXUQ1FBogcKnaBKKUxhNjuQb8b6TXBpeDVu"},
};

TEST(WalletAddress, EncodesAndDecodesKnownHashes) {
  for (const auto& c : kAddresses) {
    SCOPED_TRACE(c.hash);
    Uint160 h = HashOf(c.hash);
    std::string addr = h.ToAddress();
    EXPECT_EQ(addr, c.address);
    EXPECT_EQ(addr.size(), 36u);
    EXPECT_EQ(addr.substr(0, 3), "VYX");
    // Decodes the table's text rather than addr, so a mistake in the encoder cannot hide a
    // matching one in the decoder.
    auto back = ToScriptHash(c.address);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, h);
    // Leading zero digits carry no value.
    auto padded = ToScriptHash(std::string("1") + c.address);
    // The digit '1' is zero in base58, so this 37-character text is the same number: decoding
    // accepts more than one spelling of an address.
    ASSERT_TRUE(padded) << padded.error().Message();
    EXPECT_EQ(*padded, h);
    EXPECT_EQ(h.MarshalJSON(), std::string("\"") + c.address + "\"");
  }
  EXPECT_EQ(HashOf(kAddresses[0].hash).ToAddress(), NullAddress);
}

TEST(WalletAddress, AnySingleCharacterChangeIsRejected) {
  constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  const std::string valid(NullAddress);
  for (size_t i = 0; i < valid.size(); ++i) {
    for (char c : kAlphabet) {
      if (c == valid[i]) continue;
      std::string changed = valid;
      changed[i] = c;
      auto r = ToScriptHash(changed);
      ASSERT_FALSE(r) << changed;
      const std::string& msg = r.error().Message();
      // Just the start and end are compared, because the hex of the decoded bytes between them
      // differs with each change.
      ASSERT_EQ(msg.rfind("address[" + changed + "] decode ", 0), 0u) << msg;
      ASSERT_TRUE(msg.ends_with(" not a valid address")) << msg;
    }
  }
}

TEST(WalletAddress, DecodeErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The last three rows are valid base58 but far too short. "1" is zero and has no bytes, which
  // leaves two spaces in the message; "2" is 1, printed as 01; "z" is the highest digit, 57,
  // printed as 39.
  const Case cases[] = {
      {"", "Base58.Decode[]  NOT a decimal number"},
      {"VYX0i1DRDnBCyW4LXJ6g8VwSEsxrPo6CH7p", "invalid character '0' in decoding a base58 string \"VYX0i1DRDnBCyW4LXJ6g8VwSEsxrPo6CH7p\""},
      {"VYXOi1", "invalid character 'O' in decoding a base58 string \"VYXOi1\""},
      {"VYXIi1", "invalid character 'I' in decoding a base58 string \"VYXIi1\""},
      {"lVYX", "invalid character 'l' in decoding a base58 string \"lVYX\""},
      {"1", "address[1] decode  not a valid address"},
      {"2", "address[2] decode 01 not a valid address"},
      {"z", "address[z] decode 39 not a valid address"},
  };
  for (const auto& c : cases) {
    auto r = ToScriptHash(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(WalletAddress, BinaryFormChecks) {
  Uint160 h = HashOf(kAddresses[0].hash);
  auto bin = Base58DecodeNumber(h.ToAddress()).value();
  // ASSERT rather than EXPECT, because the fixed indexes below depend on this size.
  ASSERT_EQ(bin.size(), AddressBinarySize);
  EXPECT_TRUE(IsValidHexAddr(bin));
  Bytes short_form(bin.begin(), bin.end() - 1);
  EXPECT_FALSE(IsValidHexAddr(short_form));
  Bytes bad_prefix = bin;
  // XOR with 1 changes the byte whatever its value was, so the copy is sure to differ from the
  // valid form.
  bad_prefix[1] ^= 1;
  EXPECT_FALSE(IsValidHexAddr(bad_prefix));
  Bytes bad_sum = bin;
  bad_sum[26] ^= 1;
  EXPECT_FALSE(IsValidHexAddr(bad_sum));
  EXPECT_FALSE(IsValidHexAddr({}));
}

TEST(Uint160, SetBytesKeepsLastTwentyOrPadsLeft) {
  Bytes longer(25);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<uint8_t>(i);
  Uint160 a;
  a.SetBytes(longer);
  // The input holds 0 to 24; the last twenty values are 5 to 24, which is 05 to 18 in hex.
  EXPECT_EQ(a.ToHexString(), "05060708090a0b0c0d0e0f101112131415161718");
  Uint160 b;
  b.SetBytes(Bytes{0xAB, 0xCD});
  EXPECT_EQ(b.ToHexString(), "000000000000000000000000000000000000abcd");
  // Empty input clears the abcd stored just before instead of leaving it.
  b.SetBytes({});
  EXPECT_EQ(b, Uint160());

  // Unlike SetBytes, this parser neither cuts nor pads: 19, 21 and 25 bytes are all refused.
  EXPECT_FALSE(Uint160ParseFromBytes(Bytes(19)));
  EXPECT_EQ(Uint160ParseFromBytes(Bytes(21)).error().Message(), "[Common]: Uint160ParseFromBytes err, len != 20");
  EXPECT_EQ(Uint160ParseFromBytes(longer).error().Message(), "[Common]: Uint160ParseFromBytes err, len != 20");
  EXPECT_EQ(Uint160ParseFromBytes(Bytes(20, 7))->ToHexString(), "0707070707070707070707070707070707070707");
}

TEST(Uint160, CompareToOrdersByFirstByte) {
  // The smaller value has the larger trailing bytes, so a comparison that began at the last byte
  // would give the opposite answer.
  Uint160 low = HashOf("01ffffffffffffffffffffffffffffffffffffff");
  Uint160 high = HashOf("0200000000000000000000000000000000000000");
  EXPECT_EQ(low.CompareTo(high), -1);
  EXPECT_EQ(high.CompareTo(low), 1);
  EXPECT_EQ(low.CompareTo(low), 0);
  EXPECT_LT(low, high);
  EXPECT_LT(Big(low), Big(high));
  // The last byte is the least significant: 0x0102 is 1 * 256 + 2.
  EXPECT_EQ(Big(HashOf("0000000000000000000000000000000000000102")), 258);
}

TEST(Uint160, JsonAndSerialize) {
  Uint160 h = HashOf(kAddresses[0].hash);
  Uint160 parsed;
  ASSERT_TRUE(parsed.UnmarshalJSON(h.MarshalJSON()));
  EXPECT_EQ(parsed, h);
  for (std::string_view bad : {"", "x"}) {
    auto st = parsed.UnmarshalJSON(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "[Common]: Uint160UnmarshalJSON err, len < 2");
  }
  // Five characters pass the length check, so the text between the quotes has to be refused as an
  // address.
  EXPECT_FALSE(parsed.UnmarshalJSON("\"VYX\""));

  serialization::BufferWriter w;
  ASSERT_TRUE(h.Serialize(w));
  EXPECT_EQ(HexEncode(w.Data()), kAddresses[0].hash);
  serialization::BufferReader r(w.Data());
  Uint160 read;
  ASSERT_TRUE(read.Deserialize(r));
  EXPECT_EQ(read, h);
  // One byte short of a full hash.
  serialization::BufferReader short_reader(ByteSpan(w.Data()).first(19));
  EXPECT_FALSE(read.Deserialize(short_reader));
}

}  // namespace
}  // namespace karvel::chain::common
