// The Shadowsocks AEAD packet opener and what the remote half does with an opened datagram (split
// off the SOCKS5 target address and print it). The input picks a cipher and either is the
// datagram itself, or a payload that the harness seals with the right key and then may damage.
// What must hold: no crash, a datagram sealed without flaws opens to exactly its payload, and the
// same datagram a second time is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/ss/cipher.h"
#include "app/ss/packet.h"
#include "app/ss/salt_filter.h"
#include "app/ss/socks.h"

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
    std::fprintf(stderr, "ss_packet_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto& c = Cipher(fdp.ConsumeIntegralInRange<size_t>(0, std::size(kCiphers) - 1));
  ss::BloomRing filter(ss::SaltFilterConfig{.capacity = 64, .slots = 2});
  ss::PacketCrypter crypter(c, filter);
  std::vector<uint8_t> packet;
  std::vector<uint8_t> payload;
  bool clean = false;
  if (!c->IsDummy() && fdp.ConsumeBool()) {
    auto salt = fdp.ConsumeBytes<uint8_t>(c->SaltSize());
    salt.resize(c->SaltSize(), 0);
    payload = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 65535));
    std::vector<uint8_t> buf(ss::PacketConn::kHeadroom + payload.size() + ss::PacketConn::kTailroom);
    if (!payload.empty()) std::memcpy(buf.data() + ss::PacketConn::kHeadroom, payload.data(), payload.size());
    ss::BloomRing off(ss::SaltFilterConfig{.capacity = 0});
    ss::PacketCrypter sealer(c, off);
    auto sealed = sealer.Seal(buf, ss::PacketConn::kHeadroom, payload.size(), salt);
    Check(sealed.has_value(), "sealing failed");
    packet.assign(sealed->begin(), sealed->end());
    clean = true;
    if (fdp.ConsumeBool() && !packet.empty()) {
      packet[fdp.ConsumeIntegralInRange<size_t>(0, packet.size() - 1)] ^= fdp.ConsumeIntegralInRange<uint8_t>(1, 255);
      clean = false;
    }
    if (fdp.ConsumeBool()) {
      packet.resize(fdp.ConsumeIntegralInRange<size_t>(0, packet.size()));
      clean = clean && packet.size() == sealed->size();
    }
  } else {
    packet = fdp.ConsumeRemainingBytes<uint8_t>();
  }
  auto copy = packet;
  auto opened = crypter.Open(copy);
  if (clean) {
    Check(opened.has_value(), "a well-formed datagram failed to open");
    Check(opened->size() == payload.size() && std::equal(opened->begin(), opened->end(), payload.begin()),
          "a well-formed datagram opened to other bytes");
    auto again = packet;
    auto second = crypter.Open(again);
    Check(!second && second.error() == ss::ErrRepeatedSalt(), "a replayed datagram was opened");
  }
  if (!opened) return 0;
  Check(opened->data() >= copy.data() && opened->data() + opened->size() <= copy.data() + copy.size(),
        "payload view outside the datagram");
  size_t alen = ss::SplitAddr(*opened);
  if (alen > 0) {
    Check(alen <= opened->size() && alen <= ss::kMaxAddrLen, "address longer than the datagram");
    auto addr = opened->subspan(0, alen);
    auto [host, port] = ss::AddrHostPort(addr);
    auto text = ss::AddrString(addr);
    Check(!text.empty(), "empty address text");
    (void)port;
  }
  return 0;
}
