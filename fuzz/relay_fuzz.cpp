// Relay wire formats: framing, the three metadata records, datagram prefixes, the service
// metadata text, price and algorithm texts, and the stream decoder opening hostile messages.
// What must hold: no crash, no hang; a frame never reaches past its input; what decodes
// encodes and decodes again to the same bytes; a decoder never writes past its buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "relay/stream/codec.h"
#include "relay/wire.h"

namespace relay = karvel::relay;
namespace stream = karvel::relay::stream;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "relay_fuzz: %s\n", what);
    std::abort();
  }
}

template <typename Msg>
void RoundTrip(const karvel::Result<Msg>& m) {
  if (!m) return;
  auto bytes = relay::EncodeMessage(*m);
  auto again = [&] {
    if constexpr (std::is_same_v<Msg, ::pb::ConnectionMetadata>) return relay::ParseConnMetadata(bytes);
    else if constexpr (std::is_same_v<Msg, ::pb::StreamMetadata>) return relay::ParseStreamMetadata(bytes);
    else return relay::ParseServiceMetadata(bytes);
  }();
  Check(again.has_value(), "an encoded record does not decode again");
  Check(relay::EncodeMessage(*again) == bytes, "a record encodes to other bytes the second time");
}

std::shared_ptr<stream::Cipher> MakeCipher(int kind) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  if (kind == 1) return std::make_shared<stream::XSalsa20Poly1305Cipher>(key);
  if (kind == 2) return *stream::NewAESGCMCipher(key);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const uint8_t what = fdp.ConsumeIntegral<uint8_t>();
  auto input = fdp.ConsumeRemainingBytes<uint8_t>();
  relay::ByteSpan in(input.data(), input.size());

  switch (what % 6) {
    case 0: {  // a run of frames
      relay::ByteSpan rest = in;
      while (!rest.empty()) {
        auto f = relay::ParseVarBytes(rest, 4096);
        if (!f) break;
        Check(f->consumed >= 4 && f->consumed <= rest.size(), "a frame reaches past its input");
        Check(f->body.size() + 4 == f->consumed, "a frame's body and length disagree");
        Check(f->body.data() >= rest.data() && f->body.data() + f->body.size() <= rest.data() + rest.size(),
              "a frame's body lies outside its input");
        rest = rest.subspan(f->consumed);
      }
      break;
    }
    case 1:
      RoundTrip(relay::ParseConnMetadata(in));
      RoundTrip(relay::ParseStreamMetadata(in));
      RoundTrip(relay::ParseServiceMetadata(in));
      break;
    case 2: {  // datagrams
      (void)relay::IsUDPConnMetadata(in);
      RoundTrip(relay::parseUDPConnMetadata(in));
      auto d = relay::ParseDataDatagram(in);
      if (d) {
        Check(d->payload.size() + relay::UDPPrefixSize == in.size(), "a datagram's payload has the wrong size");
        std::array<uint8_t, 4> p{};
        relay::PutDataPrefix(p, d->prefix);
        Check(std::equal(p.begin(), p.end(), in.begin()), "a datagram prefix prints to other bytes");
      }
      break;
    }
    case 3: {  // texts
      std::string text(input.begin(), input.end());
      RoundTrip(relay::ReadMetadata(text));
      (void)relay::ParsePrice(text);
      (void)relay::ParseEncryptionAlgo(text);
      break;
    }
    default: {  // the stream decoder: every cipher, both roles, both nonce kinds
      const int kind = input.empty() ? 0 : input[0] % 3;
      const bool initiator = input.size() > 1 && (input[1] & 1);
      const bool sequential = input.size() > 1 && (input[1] & 2);
      const bool noVerify = input.size() > 1 && (input[1] & 4);
      stream::Decoder dec(MakeCipher(kind), initiator, sequential, noVerify);
      // Several messages in a row, each as long as the byte before it says: a decoder keeps state.
      relay::ByteSpan rest = in.size() > 2 ? in.subspan(2) : relay::ByteSpan{};
      std::vector<uint8_t> dst(256 + 64);
      while (!rest.empty()) {
        size_t n = std::min<size_t>(rest[0] + 1, rest.size() - 1);
        auto msg = rest.subspan(1, n);
        // A guard after the buffer the decoder may use shows a write past its end.
        std::fill(dst.begin(), dst.end(), 0xA5);
        auto r = dec.Decode(stream::MutSpan(dst.data(), 256), msg);
        if (r) Check(*r <= 256, "a decoded length exceeds the buffer");
        for (size_t i = 256; i < dst.size(); ++i) Check(dst[i] == 0xA5, "the decoder wrote past its buffer");
        rest = rest.subspan(1 + n);
      }
      break;
    }
  }
  return 0;
}
