// The session's receive path: packets as they come off the carriers, fed to a session that took a
// handshake and accepted (or, when the input says so, to one that did not). Packets are either
// raw bytes or built from input-chosen fields (sequence numbers around the window, data of any
// size, acknowledgement runs, bytes-read counts, close and handshake flags), on known and unknown
// carriers, with reads and writes in between. What must hold: no crash, no undefined behaviour,
// no hang, and a read never hands out more bytes than the packets carried.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "base/log.h"
#include "base/runtime.h"
#include "session/pb/packet.pb.h"
#include "session/session.h"

namespace zeq = karvel::zeq;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "session_fuzz: %s\n", what);
    std::abort();
  }
}

karvel::Runtime& Rt() {
  static karvel::Runtime* rt = [] {
    karvel::log::SetSink([](std::string_view) {});  // the session logs what it refuses: millions of lines
    return new karvel::Runtime(2);
  }();
  return *rt;
}

const char* const kCarriers[] = {"c0", "c1", "stranger"};

zeq::pb::Packet Build(FuzzedDataProvider& fdp) {
  zeq::pb::Packet p;
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: p.set_sequence_id(fdp.ConsumeIntegral<uint32_t>()); break;
    case 1: p.set_sequence_id(fdp.ConsumeIntegralInRange<uint32_t>(0, 80)); break;
    case 2: p.set_sequence_id(0xffffffffu - fdp.ConsumeIntegralInRange<uint32_t>(0, 40)); break;
    default: break;
  }
  if (fdp.ConsumeBool()) p.set_data(fdp.ConsumeRandomLengthString(3000));
  int runs = fdp.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < runs; ++i) {
    if (fdp.ConsumeBool()) p.add_ack_start_seq(fdp.ConsumeIntegralInRange<uint32_t>(0, 80));
    else p.add_ack_start_seq(fdp.ConsumeIntegral<uint32_t>());
    if (fdp.ConsumeBool()) p.add_ack_seq_count(fdp.ConsumeIntegral<uint32_t>());
  }
  if (fdp.ConsumeBool()) p.set_bytes_read(fdp.ConsumeIntegral<uint64_t>());
  if (fdp.ConsumeIntegralInRange(0, 15) == 0) p.set_close(true);
  if (fdp.ConsumeIntegralInRange(0, 7) == 0) {
    p.set_handshake(true);
    p.add_client_ids(fdp.ConsumeRandomLengthString(8));
    p.set_window_size(fdp.ConsumeIntegral<uint32_t>());
    p.set_mtu(fdp.ConsumeIntegral<uint32_t>());
  }
  return p;
}

karvel::awaitable<size_t> ReadSome(zeq::SessionPtr s) {
  s->SetReadDeadline(zeq::Session::Clock::now() + 300us);
  std::vector<char> buf(4096);
  auto r = co_await s->Read(asio::buffer(buf));
  co_return r.n;
}

karvel::awaitable<void> WriteSome(zeq::SessionPtr s, size_t n) {
  s->SetWriteDeadline(zeq::Session::Clock::now() + 300us);
  std::string data(n, 'w');
  co_await s->Write(asio::buffer(data));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Protobuf logs every carrier identifier that is not UTF-8: millions of lines.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  auto& rt = Rt();
  zeq::Config cfg;
  cfg.NonStream = fdp.ConsumeBool();
  cfg.MTU = fdp.ConsumeIntegralInRange(16, 1400);
  cfg.SessionWindowSize = fdp.ConsumeIntegralInRange(cfg.MTU, 1 << 16);
  auto made = zeq::NewSession(
      rt.GetExecutor(), nullptr, nullptr, {"c0", "c1"}, {},
      [](std::string, std::string, std::string, std::chrono::nanoseconds) -> karvel::awaitable<karvel::Status> {
        co_return karvel::Status{};
      },
      &cfg);
  if (!made) return 0;
  auto s = *made;
  if (fdp.ConsumeIntegralInRange(0, 7) != 0) {
    zeq::pb::Packet hs;
    hs.set_handshake(true);
    hs.add_client_ids("c0");
    hs.add_client_ids("c1");
    hs.set_window_size(fdp.ConsumeIntegralInRange<uint32_t>(1, 1 << 16));
    hs.set_mtu(fdp.ConsumeIntegralInRange<uint32_t>(1, 1400));
    if (s->ReceiveWith("c0", "c0", hs.SerializeAsString())) (void)rt.RunBlocking(s->Accept());
  }
  uint64_t carried = 0, read = 0;
  while (fdp.remaining_bytes() > 0) {
    const char* carrier = kCarriers[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kCarriers) - 1)];
    switch (fdp.ConsumeIntegralInRange(0, 9)) {
      case 0: {
        auto raw = fdp.ConsumeRandomLengthString(200);
        zeq::pb::Packet q;
        if (q.ParseFromString(raw) && q.sequence_id() != 0) carried += q.data().size();
        (void)s->ReceiveWith(carrier, carrier, raw);
        break;
      }
      case 1: read += rt.RunBlocking(ReadSome(s)); break;
      case 2: rt.RunBlocking(WriteSome(s, fdp.ConsumeIntegralInRange<size_t>(1, 5000))); break;
      default: {
        auto p = Build(fdp);
        if (p.sequence_id() != 0) carried += p.data().size();
        (void)s->ReceiveWith(carrier, carrier, p.SerializeAsString());
      }
    }
  }
  if (!s->IsClosed()) read += rt.RunBlocking(ReadSome(s));
  Check(read <= carried, "a read handed out more bytes than the packets carried");
  s->SetLinger(0);
  s->Close();
  rt.RunBlocking(s->WaitClosed());
  return 0;
}
