// The Shadowsocks AEAD stream opener. The input picks a cipher and then either is the wire itself
// (garbage, cut or replayed salts, anything), or describes frames that the harness seals with the
// right key: length fields with the reserved bits set, zero lengths, a payload shorter or longer
// than its length field, flipped bytes, a cut end. The wire is fed in pieces of input-chosen
// sizes. What must hold: no crash, no payload over the largest chunk, and a stream sealed without
// flaws opens to exactly what was sealed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/ss/cipher.h"
#include "app/ss/salt_filter.h"
#include "app/ss/stream.h"

namespace ss = karvel::ss;

namespace {

const char* const kCiphers[] = {"dummy", "chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"};

const std::shared_ptr<const ss::AeadCipher>& Cipher(size_t i) {
  static const auto all = [] {
    std::vector<std::shared_ptr<const ss::AeadCipher>> v;
    for (const char* name : kCiphers) v.push_back(*ss::AeadCipher::Make(name, "fuzz"));
    return v;
  }();
  return all[i];
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ss_stream_fuzz: %s\n", what);
    std::abort();
  }
}

// Seals frames described by fdp; returns the wire and sets clean when every frame is well formed.
std::vector<uint8_t> Craft(FuzzedDataProvider& fdp, const ss::AeadCipher& c, std::vector<std::string>& sealed,
                           bool& clean) {
  std::vector<uint8_t> wire;
  clean = true;
  auto salt = fdp.ConsumeBytes<uint8_t>(c.SaltSize());
  salt.resize(c.SaltSize());
  wire.insert(wire.end(), salt.begin(), salt.end());
  auto s = c.NewSession(salt, true);
  if (!s) return wire;
  int frames = fdp.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < frames; ++i) {
    std::string payload = fdp.ConsumeRandomLengthString(ss::kMaxPayload + 8);
    uint16_t len = static_cast<uint16_t>(payload.size());
    bool honest = fdp.ConsumeBool();
    if (!honest) len = fdp.ConsumeIntegral<uint16_t>();
    if (len != payload.size()) clean = false;
    uint8_t head[2 + ss::kTagSize] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    (*s)->Seal(head, 2);
    wire.insert(wire.end(), head, head + sizeof head);
    std::vector<uint8_t> body(payload.begin(), payload.end());
    body.resize(body.size() + ss::kTagSize);
    (*s)->Seal(body.data(), payload.size());
    wire.insert(wire.end(), body.begin(), body.end());
    if (payload.size() > ss::kMaxPayload) clean = false;
    sealed.push_back(std::move(payload));
  }
  if (fdp.ConsumeBool() && !wire.empty()) {
    size_t at = fdp.ConsumeIntegralInRange<size_t>(0, wire.size() - 1);
    uint8_t x = fdp.ConsumeIntegralInRange<uint8_t>(1, 255);
    wire[at] ^= x;
    clean = false;
  }
  if (fdp.ConsumeBool()) {
    wire.resize(fdp.ConsumeIntegralInRange<size_t>(0, wire.size()));
    clean = false;
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto& c = Cipher(fdp.ConsumeIntegralInRange<size_t>(0, std::size(kCiphers) - 1));
  const bool crafted = !c->IsDummy() && fdp.ConsumeBool();
  std::vector<std::string> sealed;
  bool clean = false;
  std::vector<uint8_t> wire;
  if (crafted) {
    wire = Craft(fdp, *c, sealed, clean);
  }
  // Piece sizes come from the front of what is left; the rest is the wire when not crafted.
  std::vector<size_t> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back(fdp.ConsumeIntegralInRange<size_t>(1, 70000));
  if (!crafted) wire = fdp.ConsumeRemainingBytes<uint8_t>();

  ss::BloomRing filter(ss::SaltFilterConfig{.capacity = 64, .slots = 2});
  ss::StreamOpener opener(c, filter);
  std::string opened;
  size_t fed = 0, piece = 0;
  bool failed = false;
  for (;;) {
    bool more = false;
    auto r = opener.Next(more);
    if (!r) {
      failed = true;
      break;
    }
    if (!more) {
      Check(r->size() <= ss::kMaxPayload || c->IsDummy(), "payload over the largest chunk");
      opened.append(reinterpret_cast<const char*>(r->data()), r->size());
      continue;
    }
    if (fed == wire.size()) break;
    auto space = opener.Space();
    Check(!space.empty(), "no room for received bytes");
    size_t n = std::min({pieces[piece++ % pieces.size()], space.size(), wire.size() - fed});
    std::memcpy(space.data(), wire.data() + fed, n);
    opener.Received(n);
    fed += n;
  }
  if (!crafted && c->IsDummy()) {
    Check(!failed && opened.size() == wire.size() &&
              std::equal(wire.begin(), wire.end(), reinterpret_cast<const uint8_t*>(opened.data())),
          "dummy stream changed the bytes");
  }
  if (crafted && clean) {
    std::string all;
    for (const auto& p : sealed) all += p;
    Check(!failed, "a well-formed stream failed to open");
    Check(opened == all, "a well-formed stream opened to other bytes");
    Check(opener.Buffered() == 0, "bytes left over after a well-formed stream");
    // The same recording again is refused.
    ss::StreamOpener again(c, filter);
    if (!sealed.empty()) {
      auto space = again.Space();
      size_t n = std::min(space.size(), wire.size());
      std::memcpy(space.data(), wire.data(), n);
      again.Received(n);
      bool more = false;
      auto r = again.Next(more);
      Check(!r && r.error() == ss::ErrRepeatedSalt(), "a replayed stream was opened");
    }
  }
  return 0;
}
