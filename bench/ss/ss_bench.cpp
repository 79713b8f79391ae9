// Sealing and opening throughput of the Shadowsocks AEAD stream format, per cipher, for a few
// write sizes: one Seal fills up to four 0x3FFF-byte chunks in place, as the relay does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app/ss/cipher.h"
#include "app/ss/packet.h"
#include "app/ss/stream.h"

namespace karvel::ss {
namespace {

const char* const kCiphers[] = {"dummy", "chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"};

std::shared_ptr<const AeadCipher> CipherAt(int64_t i) { return *AeadCipher::Make(kCiphers[i], "bench-password"); }

std::vector<uint8_t> FixedSalt(const AeadCipher& c) { return std::vector<uint8_t>(c.SaltSize(), 0x5a); }

// Fills the sealer's payload areas with n bytes, in order, as one scatter read would.
void Fill(StreamSealer& s, size_t n) {
  for (const auto& area : s.Areas()) {
    size_t take = std::min(n, area.size());
    std::memset(area.data(), 0xab, take);
    n -= take;
    if (n == 0) break;
  }
}

void BM_StreamSeal(benchmark::State& state) {
  auto c = CipherAt(state.range(0));
  const auto n = static_cast<size_t>(state.range(1));
  StreamSealer sealer(c, c->IsDummy() ? std::vector<uint8_t>{} : FixedSalt(*c));
  Fill(sealer, n);
  for (auto _ : state) {
    auto out = sealer.Seal(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.SetLabel(kCiphers[state.range(0)]);
}

// Opens a pre-sealed stream of many writes, fed the way a socket delivers it (64 KiB reads).
void BM_StreamOpen(benchmark::State& state) {
  auto c = CipherAt(state.range(0));
  const auto n = static_cast<size_t>(state.range(1));
  constexpr int kWrites = 64;
  std::vector<uint8_t> wire;
  {
    StreamSealer sealer(c, c->IsDummy() ? std::vector<uint8_t>{} : FixedSalt(*c));
    for (int i = 0; i < kWrites; ++i) {
      Fill(sealer, n);
      auto out = sealer.Seal(n);
      wire.insert(wire.end(), out.begin(), out.end());
    }
  }
  int64_t bytes = 0;
  // Every round opens the same recording, which a replay filter would refuse from the second on.
  BloomRing no_filter(SaltFilterConfig{.capacity = 0});
  for (auto _ : state) {
    StreamOpener opener(c, no_filter);
    size_t fed = 0;
    for (;;) {
      bool more = false;
      auto r = opener.Next(more);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      if (!more) {
        bytes += static_cast<int64_t>(r->size());
        benchmark::DoNotOptimize(r->data());
        continue;
      }
      if (fed == wire.size()) break;
      auto space = opener.Space();
      size_t take = std::min(space.size(), wire.size() - fed);
      std::memcpy(space.data(), wire.data() + fed, take);
      opener.Received(take);
      fed += take;
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(kCiphers[state.range(0)]);
}

void BM_PacketSeal(benchmark::State& state) {
  auto c = CipherAt(state.range(0));
  const auto n = static_cast<size_t>(state.range(1));
  PacketCrypter crypter(c);
  std::vector<uint8_t> buf(PacketConn::kHeadroom + n + PacketConn::kTailroom, 0xcd);
  auto salt = c->IsDummy() ? std::vector<uint8_t>{} : FixedSalt(*c);
  for (auto _ : state) {
    auto p = crypter.Seal(buf, PacketConn::kHeadroom, n, salt);
    benchmark::DoNotOptimize(p->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.SetLabel(kCiphers[state.range(0)]);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t cipher = 0; cipher < 4; ++cipher) {
    for (int64_t size : {1024, 16383, 65532}) b->Args({cipher, size});
  }
}

void PacketSizes(benchmark::internal::Benchmark* b) {
  for (int64_t cipher = 0; cipher < 4; ++cipher) {
    for (int64_t size : {64, 1400}) b->Args({cipher, size});
  }
}

BENCHMARK(BM_StreamSeal)->Apply(Sizes);
BENCHMARK(BM_StreamOpen)->Apply(Sizes);
BENCHMARK(BM_PacketSeal)->Apply(PacketSizes);

}  // namespace
}  // namespace karvel::ss

BENCHMARK_MAIN();
