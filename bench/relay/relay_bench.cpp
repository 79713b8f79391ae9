// The relay wire layer against what it sits on, in one run: the raw cipher on one core, a plain
// loopback TCP copy and the EncryptedStream over the same loopback at 16 KiB and 64 KiB writes;
// plain UDP and EncryptUDPConn at 1200-byte datagrams.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/conn.h"
#include "base/runtime.h"
#include "relay/stream/encrypted_stream.h"
#include "relay/udp_conn.h"

namespace karvel::relay {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kStreamBytes = 64 << 20;  // per measured iteration
constexpr std::size_t kDatagrams = 100000;
constexpr std::size_t kDatagramSize = 1200;

std::array<uint8_t, 32> Key() {
  std::array<uint8_t, 32> k{};
  k.fill(7);
  return k;
}

std::shared_ptr<stream::Cipher> MakeCipherById(int id) {
  if (id == 1) return std::make_shared<stream::XSalsa20Poly1305Cipher>(Key());
  if (id == 2) return *stream::NewAESGCMCipher(Key());
  return nullptr;
}
const char* CipherName(int id) { return id == 1 ? "xsalsa20-poly1305" : id == 2 ? "aes-256-gcm" : "none"; }

Runtime& Rt() {
  static Runtime rt(4);
  return rt;
}

// The raw cipher: sealing one write's worth of chunks into one buffer, on one core.
void BM_RawCipher(benchmark::State& state) {
  auto cipher = MakeCipherById(int(state.range(0)));
  const std::size_t size = std::size_t(state.range(1));
  stream::Encoder enc(cipher, true, true);
  std::vector<uint8_t> plain(size, 0x5A), out(enc.EncodedSize(65535));
  for (auto _ : state) {
    for (std::size_t off = 0; off < size; off += 65535) {
      auto n = std::min<std::size_t>(65535, size - off);
      auto r = enc.Encode(out, stream::ByteSpan(plain.data() + off, n));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
  state.SetLabel(CipherName(int(state.range(0))));
}

struct TcpEnds {
  std::shared_ptr<Conn> a, b;
};
awaitable<TcpEnds> Pair() {
  auto ex = co_await asio::this_coro::executor;
  auto ln = *TcpListener::Listen(ex, "127.0.0.1:0");
  auto [d, a] = co_await (TcpConn::Dial(ln->Addr(), std::chrono::seconds(5)) && ln->Accept());
  co_return TcpEnds{*d, *a};
}

awaitable<void> Pump(std::shared_ptr<Conn> w, std::size_t size, std::size_t total) {
  std::vector<uint8_t> buf(size, 0x33);
  for (std::size_t sent = 0; sent < total; sent += size) co_await w->Write(asio::buffer(buf));
}
awaitable<void> Drain(std::shared_ptr<Conn> r, std::size_t total) {
  std::vector<uint8_t> buf(65536);
  for (std::size_t got = 0; got < total;) {
    auto n = co_await r->Read(asio::buffer(buf));
    if (!n) co_return;
    got += *n;
  }
}

// Algorithm 0: a plain TCP copy; 1 and 2: the encrypted stream with that cipher.
void BM_StreamGoodput(benchmark::State& state) {
  const int id = int(state.range(0));
  const std::size_t size = std::size_t(state.range(1));
  auto ends = Rt().RunBlocking(Pair());
  std::shared_ptr<Conn> w = ends.a, r = ends.b;
  if (id != 0) {
    auto c = MakeCipherById(id);
    w = *stream::NewEncryptedStream(ends.a, stream::Config{c, 0, true, true, true});
    r = *stream::NewEncryptedStream(ends.b, stream::Config{c, 0, false, true, true});
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Writer and reader on strands of their own: sealing and opening run on two cores.
    Rt().RunBlocking([&]() -> awaitable<void> {
      co_await (asio::co_spawn(Rt().MakeStrand(), Pump(w, size, kStreamBytes), asio::use_awaitable) &&
                asio::co_spawn(Rt().MakeStrand(), Drain(r, kStreamBytes), asio::use_awaitable));
    }());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kStreamBytes));
  state.SetLabel(id == 0 ? "plain tcp" : CipherName(id));
  w->Close();
  r->Close();
}

// Datagrams of 1200 bytes from one socket to another, at most 256 in flight so that the
// receiver's buffer does not overflow and the count measures delivery, not loss.
void BM_UDPDatagrams(benchmark::State& state) {
  const int id = int(state.range(0));  // -1: plain socket; else EncryptUDPConn with that algorithm
  auto ex = Rt().GetExecutor();
  auto rxSys = *SystemUDPConn::Listen(ex, "127.0.0.1:0");
  auto txSys = *SystemUDPConn::Dial(ex, UDPAddrText(rxSys->LocalEndpoint()));
  rxSys->SetReadBuffer(4 << 20);
  std::shared_ptr<UDPConn> rx = rxSys, tx = txSys;
  if (id >= 0) {
    auto erx = *NewEncryptUDPConn(rxSys);
    auto etx = *NewEncryptUDPConn(txSys);
    auto algo = static_cast<pb::EncryptionAlgo>(id);
    erx->AddCodec(txSys->LocalEndpoint(), Key(), algo, false);
    etx->AddCodec(rxSys->LocalEndpoint(), Key(), algo, true);
    rx = erx;
    tx = etx;
  }
  // Wrapping sets the protocol's 65527-byte buffers; the measurement wants no loss from them.
  rxSys->SetReadBuffer(4 << 20);
  std::atomic<std::size_t> received{0};
  std::size_t lost = 0;
  for (auto _ : state) {
    received = 0;
    auto t0 = Clock::now();
    Rt().RunBlocking([&]() -> awaitable<void> {
      auto send = [&]() -> awaitable<void> {
        std::vector<uint8_t> dg(kDatagramSize, 0x44);
        for (std::size_t i = 0; i < kDatagrams; ++i) {
          while (i - received.load() > 256) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          co_await tx->WriteMsgUDP(dg, {}, std::nullopt);
        }
      };
      auto recv = [&]() -> awaitable<void> {
        std::vector<uint8_t> buf(MaxUDPBufferSize);
        rxSys->SetReadDeadline(Clock::time_point{});
        for (;;) {
          rxSys->SetReadDeadline(Clock::now() + std::chrono::milliseconds(300));
          auto r = co_await rx->ReadFromUDP(buf);
          if (!r) co_return;  // the sender is done and nothing more comes
          if (++received == kDatagrams) co_return;
        }
      };
      co_await (asio::co_spawn(Rt().MakeStrand(), send(), asio::use_awaitable) &&
                asio::co_spawn(Rt().MakeStrand(), recv(), asio::use_awaitable));
    }());
    lost += kDatagrams - received;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kDatagrams - lost));
  state.SetBytesProcessed(int64_t((state.iterations() * kDatagrams - lost) * kDatagramSize));
  state.counters["lost"] = double(lost);
  state.SetLabel(id < 0 ? "plain udp" : CipherName(id));
  rx->Close();
  tx->Close();
}

BENCHMARK(BM_RawCipher)->ArgsProduct({{1, 2}, {16384, 65536}});
BENCHMARK(BM_StreamGoodput)->ArgsProduct({{0, 1, 2}, {16384, 65536}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UDPDatagrams)->Arg(-1)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace karvel::relay

BENCHMARK_MAIN();
