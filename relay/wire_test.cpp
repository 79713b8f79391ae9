/*
 * Pins the relay wire format to literal bytes and checks the limits, error texts and edge cases of
 * its parsers. Most tests walk a table of cases and print the case's name or input on failure.
 * Pure parsers are called directly, while the stream functions run as coroutines on a Runtime over
 * a loopback TCP pair, where one end writes and closes and the other reads. The last two tests
 * cover the connect notification and the merging of an exit configuration with its defaults.
 */
#include "relay/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "relay/config.h"
#include "relay/testutil_test.h"
#include "relay/util/io.h"

namespace karvel::relay {
namespace {

using testutil::Hex;
using testutil::ToHex;

// The bytes count up from first, so a shifted, cut or swapped key shows in the hex. Key32(0x10)
// runs from 10 to 2f.
Bytes Key32(uint8_t first) {
  Bytes k(32, 0);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(first + i);
  return k;
}

// Frames exactly as a relay node sees them on the wire.
awaitable<Bytes> FramedOverLoopback(Bytes body) {
  auto p = co_await testutil::MakeTcpPair();
  auto w = co_await WriteVarBytes(*p.dialer, body);
  // ASSERT_TRUE uses a plain return, which a coroutine can't contain, so a failed write throws
  // instead.
  if (!w) throw std::runtime_error(w.error().Message());
  // The close is what ends the read loop below. The write finishes before any read starts, so
  // bodies have to be small enough for the socket buffers.
  p.dialer->Close();
  Bytes all;
  uint8_t buf[256];
  for (;;) {
    auto n = co_await p.acceptor->Read(asio::buffer(buf));
    // Any read error ends the loop, not just an end of stream; a broken transfer then shows as
    // missing bytes in the comparison.
    if (!n) break;
    all.insert(all.end(), buf, buf + *n);
  }
  co_return all;
}

TEST(RelayWire, KnownByteLayouts) {
  pb::ConnectionMetadata hello;
  hello.set_encryption_algo(pb::ENCRYPTION_NONE);
  hello.set_public_key(chain::common::ToString(Key32(0x10)));
  pb::ConnectionMetadata measure = hello;
  measure.set_is_measurement(true);
  measure.set_measurement_bytes_downlink(65536);
  pb::ConnectionMetadata answer;
  answer.set_public_key(chain::common::ToString(Key32(0x40)));
  answer.set_nonce(chain::common::ToString(Key32(0x80)));
  pb::ConnectionMetadata control = answer;
  control.set_encryption_algo(pb::ENCRYPTION_XSALSA20_POLY1305);
  pb::StreamMetadata payment;
  payment.set_is_payment(true);
  pb::StreamMetadata stream;
  stream.set_port_id(3);

  const std::string k10 = ToHex(Key32(0x10)), k40 = ToHex(Key32(0x40)), k80 = ToHex(Key32(0x80));
  struct Case {
    const char* what;
    Bytes got;
    std::string want;
  };
  // A tag byte is the field number times 8 plus the wire type. 12 20 is field 2 with 0x20 = 32
  // bytes, and 1a 20 is field 3 with the same length. ENCRYPTION_NONE is the zero value and adds
  // no bytes, while XSALSA20_POLY1305 adds 08 01. In the measurement hello, 28 is field 5 and 80
  // 80 04 is the varint 4 * 16384 = 65536.
  Case cases[] = {
      {"exit hello frame", EncodeMessage(hello), "1220" + k10},
      {"measurement hello", EncodeMessage(measure), "1220" + k10 + "2001" + "28808004"},
      {"relay answer", EncodeMessage(answer), "1220" + k40 + "1a20" + k80},
      {"control datagram", MakeUDPConnMetadata(control), "00000000" "0801" "1220" + k40 + "1a20" + k80},
      {"ping datagram", MakePingMsg(), "000000003001"},
      {"payment stream metadata", EncodeMessage(payment), "1801"},
      {"relay stream metadata", EncodeMessage(stream), "1003"},
  };
  for (auto& c : cases) EXPECT_EQ(ToHex(c.got), c.want) << c.what;

  Runtime rt(2);
  // The two-byte body 18 01 gets the prefix 02 00 00 00. The hello below has 2 + 32 = 34 bytes,
  // hence 22 in hex.
  EXPECT_EQ(ToHex(rt.RunBlocking(FramedOverLoopback(EncodeMessage(payment)))), "020000001801");
  EXPECT_EQ(ToHex(rt.RunBlocking(FramedOverLoopback(EncodeMessage(hello)))), "22000000" "1220" + k10);
  // An empty body still sends its length, so the reader sees a frame and not silence.
  EXPECT_EQ(ToHex(rt.RunBlocking(FramedOverLoopback({}))), "00000000");

  // Data datagram prefix: flow number little-endian, service, port.
  uint8_t prefix[4];
  PutDataPrefix(prefix, {0x1234, 1, 2});
  EXPECT_EQ(ToHex(prefix), "34120102");
  // A named buffer is needed, as d->payload points into it until the last check. The bytes behind
  // the prefix spell hello.
  Bytes dg = Hex("3412010268656c6c6f");
  auto d = ParseDataDatagram(dg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->prefix, (DataPrefix{0x1234, 1, 2}));
  EXPECT_EQ(chain::common::ToString(d->payload), "hello");
}

TEST(RelayWire, DatagramClassification) {
  struct Case {
    const char* hex;
    bool control;
  };
  // Classification looks at the first four bytes and the size, not at the message. 0000000030
  // therefore counts as control although its field has no value, and 000001003001 fails on its
  // third byte alone.
  Case cases[] = {
      {"000000003001", true},  {"00000000", false},    {"0000000030", true},
      {"0100000030", false},   {"000001003001", false}, {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsUDPConnMetadata(Hex(c.hex)), c.control) << c.hex;

  auto ping = parseUDPConnMetadata(MakePingMsg());
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->is_ping());
  EXPECT_EQ(parseUDPConnMetadata(Hex("0000")).error().Message(), "invalid udp metadata size 2");
  // ff has the varint continuation bit set with no byte after it, so the field tag is cut short
  // and can't be parsed.
  EXPECT_EQ(parseUDPConnMetadata(Hex("00000000ff")).error().Message(),
            "proto: cannot parse invalid wire-format data");
  EXPECT_EQ(ParseDataDatagram(Hex("010203")).error().Message(), "invalid udp data size 3");
}

TEST(RelayWire, ServiceMetadataText) {
  // Zero numbers and empty strings are left out of the encoding, but elements of a repeated field
  // are kept even when 0. Each list with a single port 0 becomes a tag, length 1 and the byte 00.
  auto text = CreateRawMetadata(0, {0}, {0}, "", 0, 0, "", "");
  EXPECT_EQ(text, "KgEAMgEA");  // 2A 01 00 32 01 00
  // The values differ from field to field, so two setters mixed up in CreateRawMetadata would show
  // below.
  auto full = CreateRawMetadata(2, {0, 8080}, {53}, "203.0.113.7", 30020, 30021, "0.1,0.2", "VYXaddr");
  auto md = ReadMetadata(full);
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->ip(), "203.0.113.7");
  EXPECT_EQ(md->tcp_port(), 30020u);
  EXPECT_EQ(md->udp_port(), 30021u);
  EXPECT_EQ(md->service_id(), 2u);
  ASSERT_EQ(md->service_tcp_size(), 2);
  EXPECT_EQ(md->service_tcp(1), 8080u);
  EXPECT_EQ(md->service_udp(0), 53u);
  EXPECT_EQ(md->price(), "0.1,0.2");
  EXPECT_EQ(md->beneficiary_addr(), "VYXaddr");

  // The first text is one character short of a multiple of four, so Base64 decoding fails. The
  // second decodes to the single byte ff, which passes that step and fails as a message.
  EXPECT_EQ(ReadMetadata("KgEAMgE").error().Message(), "illegal base64 data");
  EXPECT_EQ(ReadMetadata("/w==").error().Message(), "proto: cannot parse invalid wire-format data");
  EXPECT_TRUE(ReadMetadata(""));  // an empty message
}

TEST(RelayWire, FrameParserLimitsAndTruncation) {
  struct Case {
    const char* what;
    Bytes in;
    uint32_t max;
    std::string err;  // empty: parses
    size_t body = 0;
  };
  // The filler 0xAB is no meaningful message; ParseVarBytes looks only at the length and never at
  // the body.
  Bytes at(4 + 1024, 0xAB), over(4 + 1025, 0xAB);
  EncodeFrameLength(std::span<uint8_t, 4>(at.data(), 4), 1024);
  EncodeFrameLength(std::span<uint8_t, 4>(over.data(), 4), 1025);
  // The huge length must fail on the limit although the input is short too, which fixes the order
  // of checks in ParseVarBytes: limit first, then bytes present. In the short body case the prefix
  // says 2 and one byte follows.
  Case cases[] = {
      {"exactly the limit", at, 1024, "", 1024},
      {"one above the limit", over, 1024, "msg size 1025 is larger than 1024 bytes"},
      {"huge length, tiny input", Hex("ffffffff00"), 4096, "msg size 4294967295 is larger than 4096 bytes"},
      {"empty", {}, 1024, "EOF"},
      {"short prefix", Hex("0200"), 1024, "unexpected EOF"},
      {"short body", Hex("0200000018"), 1024, "unexpected EOF"},
      {"empty body", Hex("00000000"), 1024, "", 0},
  };
  for (auto& c : cases) {
    auto f = ParseVarBytes(c.in, c.max);
    if (c.err.empty()) {
      ASSERT_TRUE(f) << c.what << ": " << f.error().Message();
      EXPECT_EQ(f->body.size(), c.body) << c.what;
      // consumed counts the prefix too, so even an empty body moves a caller on by 4.
      EXPECT_EQ(f->consumed, 4 + c.body) << c.what;
    } else {
      ASSERT_FALSE(f) << c.what;
      EXPECT_EQ(f.error().Message(), c.err) << c.what;
    }
  }
}

// The stream reader refuses an oversized length before reading (or allocating) the body, and
// reports truncation with the read error.
TEST(RelayWire, ReadVarBytesOverLoopback) {
  Runtime rt(2);
  struct Case {
    const char* what;
    Bytes sent;
    uint32_t max;
    std::string err;
    size_t body = 0;
  };
  Bytes at(4 + 1024, 7);
  EncodeFrameLength(std::span<uint8_t, 4>(at.data(), 4), 1024);
  // Where too much is announced, only the prefix is sent. A reader that went on to the body would
  // meet the end of the stream and report that instead of the size. 01 04 00 00 is 1025, one above
  // the limit.
  Case cases[] = {
      {"exactly 1024", at, MaxConnMetadataSize, "", 1024},
      {"1025 announced", Hex("01040000"), MaxConnMetadataSize, "msg size 1025 is larger than 1024 bytes"},
      {"4 GiB announced", Hex("ffffffff"), MaxServiceMetadataSize, "msg size 4294967295 is larger than 4096 bytes"},
      {"peer ends at once", {}, 1024, "EOF"},
      {"peer ends in the prefix", Hex("05"), 1024, "unexpected EOF"},
      {"peer ends in the body", Hex("05000000aabb"), 1024, "unexpected EOF"},
  };
  for (auto& c : cases) {
    // The coroutine reaches c through the lambda object, which lives until the end of this
    // statement; RunBlocking has to finish the coroutine within it.
    auto r = rt.RunBlocking([&]() -> awaitable<Result<Bytes>> {
      auto p = co_await testutil::MakeTcpPair();
      if (!c.sent.empty()) co_await testutil::WriteRaw(*p.dialer, c.sent);
      // Closing turns a truncated case into an end of stream; with the connection open the reader
      // would wait for the rest.
      p.dialer->Close();
      co_return co_await ReadVarBytes(*p.acceptor, c.max);
    }());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(r->size(), c.body);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.err) << c.what;
    }
  }

  // Metadata round trip, and a body that is not a message.
  auto rt2 = rt.RunBlocking([]() -> awaitable<std::pair<Result<pb::ConnectionMetadata>, Result<pb::StreamMetadata>>> {
    auto p = co_await testutil::MakeTcpPair();
    pb::ConnectionMetadata md;
    md.set_public_key(std::string(32, 'k'));
    md.set_is_measurement(true);
    co_await writeConnMetadata(*p.dialer, md);
    // The frame itself is valid, with length 1 and body ff, so the failure comes from parsing.
    // Both frames are sent before either is read, so the first read must stop exactly at its own
    // end for the second to be found.
    co_await testutil::WriteRaw(*p.dialer, Hex("01000000ff"));
    auto a = co_await readConnMetadata(*p.acceptor);
    auto b = co_await readStreamMetadata(*p.acceptor);
    co_return std::pair{a, b};
  }());
  ASSERT_TRUE(rt2.first);
  EXPECT_EQ(rt2.first->public_key(), std::string(32, 'k'));
  EXPECT_TRUE(rt2.first->is_measurement());
  ASSERT_FALSE(rt2.second);
  EXPECT_EQ(rt2.second.error().Message(), "proto: cannot parse invalid wire-format data");
}

TEST(RelayWire, ParsePrice) {
  struct Case {
    const char* text;
    const char* in;
    const char* out;
    bool ok;
  };
  // Empty text is a price of 0 and not an error. A bad second part fails the whole text even when
  // the first is good, and in failing rows the two expected amounts are unused.
  Case cases[] = {
      {"", "0", "0", true},
      {"0.1", "0.1", "0.1", true},
      {" 0.1 , 0.2 , 9 ", "0.1", "0.2", true},
      {"0.1,0.2,x", "0.1", "0.2", true},  // parts after the second are ignored
      {"0.1,x", "", "", false},
      {"x", "", "", false},
      {"\t0.1", "", "", false},  // only the space character is trimmed
  };
  for (auto& c : cases) {
    auto p = ParsePrice(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    // Amounts are compared as Fixed64 values, so the way they are written doesn't matter.
    EXPECT_EQ(p->entryToExit, *chain::common::StringToFixed64(c.in)) << c.text;
    EXPECT_EQ(p->exitToEntry, *chain::common::StringToFixed64(c.out)) << c.text;
  }
}

TEST(RelayWire, ParseEncryptionAlgo) {
  struct Case {
    const char* text;
    std::optional<pb::EncryptionAlgo> want;
  };
  // Empty text is an unknown algorithm, not a synonym for none. The row with spaces around chacha
  // checks that the error quotes the text as given, before trimming and lowercasing.
  Case cases[] = {
      {"none", pb::ENCRYPTION_NONE},
      {"xsalsa20-poly1305", pb::ENCRYPTION_XSALSA20_POLY1305},
      {"  AES-GCM\t", pb::ENCRYPTION_AES_GCM},
      {" chacha ", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto a = ParseEncryptionAlgo(c.text);
    if (c.want) {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(*a, *c.want);
    } else {
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.error().Message(), std::string("unknown encryption algo ") + c.text);
    }
  }
}

TEST(RelayWire, RandomIdentifier) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = randomIdentifier();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << id;
    seen.insert(id);
  }
  // At least 46 of the 50 must differ. The slack allows for a chance repeat, while a generator
  // stuck on a few values fails.
  EXPECT_GT(seen.size(), 45u);
}

TEST(RelayWire, OnNodeConnect) {
  Runtime rt(2);
  OnNodeConnect n(rt.GetExecutor());
  n.receive();
  n.receive();  // dropped: the channel has room for one
  EXPECT_EQ(n.C.Size(), 1u);
  // This takes the one stored signal, so the size of 0 checked after close shows that the late
  // receive() stored nothing.
  EXPECT_TRUE(rt.RunBlocking(n.Next()));
  n.close();
  n.receive();  // ignored after close
  EXPECT_EQ(n.C.Size(), 0u);
  EXPECT_FALSE(rt.RunBlocking(n.Next()));  // returns at once

  struct Counter : OnNodeConnectFunc {
    std::atomic<int> calls{0};
    void OnNodeConnect() override { ++calls; }
  };
  auto cb = std::make_shared<Counter>();
  OnNodeConnect with(rt.GetExecutor(), cb);
  with.receive();
  with.receive();
  // receive() runs the callback before it returns, so the count can be read straight away. Both
  // calls arrive, where the channel would have kept one signal, and the channel stays empty.
  EXPECT_EQ(cb->calls, 2);
  EXPECT_EQ(with.C.Size(), 0u);
}

TEST(RelayWire, MergedExitConfig) {
  // A null configuration means that nothing is overridden, so this result is the plain set of
  // defaults.
  auto d = MergedExitConfig(nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SubscriptionPrefix, "vesk_v1.");
  EXPECT_EQ(d->ReverseSubscriptionPrefix, "vesk_v1.");
  EXPECT_EQ(d->ReverseServiceName, "reverse");
  EXPECT_EQ(d->MinFlushAmount, "0.01");
  EXPECT_EQ(d->ReverseMinBalance, "0.0");
  EXPECT_EQ(d->GetSubscribersBatchSize, 128);
  EXPECT_EQ(d->MeasureBandwidthTimeout, 2);
  EXPECT_EQ(d->MeasureBandwidthWorkersTimeout, 8);
  EXPECT_EQ(d->MeasurementBytesDownLink, 65536);
  EXPECT_EQ(d->MaxMeasureWorkerPoolSize, 64);
  EXPECT_EQ(d->DialTimeout, 0);
  EXPECT_FALSE(d->Reverse);

  // Sets a few fields and leaves the others alone, so the checks below can tell overridden values
  // from kept defaults.
  ExitConfiguration given;
  given.Reverse = true;
  given.DialTimeout = 10;
  given.ReverseServiceName = "svc";
  given.ReverseTrickletFeeRatio = 0.5;
  given.ReverseIPFilter = nlohmann::json{{"allow", {{{"countryCode", "DE"}}}}};
  given.MeasureBandwidthTimeout = 0;  // empty: keeps the default
  auto m = MergedExitConfig(&given);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Reverse);
  EXPECT_EQ(m->DialTimeout, 10);
  EXPECT_EQ(m->ReverseServiceName, "svc");
  EXPECT_EQ(m->ReverseTrickletFeeRatio, 0.5);
  EXPECT_EQ(m->ReverseIPFilter, given.ReverseIPFilter);
  EXPECT_EQ(m->MeasureBandwidthTimeout, 2);
  EXPECT_EQ(m->ReverseSubscriptionPrefix, "vesk_v1.");

  // JSON keys as declared, both ways.
  nlohmann::json j = *m;
  // The key has a lower-case fee, unlike the member name; code that reads or writes this JSON has
  // to spell it the same way.
  EXPECT_EQ(j["reverseTrickletfeeRatio"], 0.5);
  EXPECT_EQ(j["reverseServiceName"], "svc");
  ExitConfiguration back;
  // The JSON was made from the merged result, so back must hold the default for
  // MeasurementBytesDownLink as well as the values given by the caller.
  from_json(j, back);
  EXPECT_EQ(back.ReverseServiceName, "svc");
  EXPECT_EQ(back.MeasurementBytesDownLink, 65536);
  EXPECT_EQ(back.ReverseIPFilter, given.ReverseIPFilter);
}

}  // namespace
}  // namespace karvel::relay
