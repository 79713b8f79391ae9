// End-to-end payload sealing and opening (the secretbox primitives and a Client's envelope path for
// one and four destinations) and the protobuf encodings the message path runs for every packet.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/runtime.h"
#include "chain/pb/clientmessage.pb.h"
#include "chain/util/address/address.h"
#include "client/client.h"
#include "client/message.h"
#include "client/rand.h"
#include "session/pb/packet.pb.h"
#include "testing/link/pattern.h"
#include "testing/multi/fixture.h"

namespace karvel {
namespace {

using client::Bytes;

// Two clients on a local overlay (the envelope path lives on Client, which only exists connected)
// and three more destination addresses without clients. Built once, kept for the whole run.
struct Env {
  Runtime rt{2};
  std::unique_ptr<testing::LocalOverlayNet> net;
  std::shared_ptr<client::Client> sender, receiver;
  std::vector<std::string> extraDests;
  std::string error;

  Env() {
    auto n = testing::LocalOverlayNet::Start(rt.GetExecutor(), 1);
    if (!n) {
      error = n.error().Message();
      return;
    }
    net = std::move(*n);
    auto conf = net->Config();
    sender = NewClient("sender", conf);
    receiver = NewClient("receiver", conf);
    for (int i = 0; i < 3 && error.empty(); ++i) {
      auto acct = client::NewAccount({});
      if (!acct) {
        error = acct.error().Message();
        break;
      }
      auto pk = acct->PubKey();
      extraDests.push_back("x." + HexEncode(std::string(pk.begin(), pk.end())));
    }
  }
  ~Env() {
    if (sender) sender->Close();
    if (receiver) receiver->Close();
    if (net) net->Close();
    // Everything that holds contexts or sockets goes while the runtime still runs.
    sender.reset();
    receiver.reset();
    net.reset();
  }

  std::shared_ptr<client::Client> NewClient(const std::string& id, const client::ClientConfig& conf) {
    auto acct = client::NewAccount({});
    if (!acct) {
      error = acct.error().Message();
      return nullptr;
    }
    auto c = rt.RunBlocking(client::Client::NewClient(rt.GetExecutor(), *acct, id, &conf));
    if (!c) {
      error = c.error().Message();
      return nullptr;
    }
    return *c;
  }

  // The receiver first, so that envelope 0 is the one it can open.
  std::vector<std::string> Dests(int n) const {
    std::vector<std::string> d{receiver->Address()};
    for (int i = 1; i < n; ++i) d.push_back(extraDests[i - 1]);
    return d;
  }
};

// Torn down from main, not by static destruction: the library's own statics (errors that
// contexts keep) may be gone by then.
std::unique_ptr<Env> theEnv;

Env& TheEnv() {
  if (!theEnv) theEnv = std::make_unique<Env>();
  return *theEnv;
}

bool EnvReady(benchmark::State& state) {
  Env& e = TheEnv();
  if (!e.error.empty() || !e.sender || !e.receiver) {
    state.SkipWithError(("local overlay: " + e.error).c_str());
    return false;
  }
  return true;
}

client::SharedKey FixedKey() {
  client::SharedKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

// ---------------------------------------------------------------------------------------------
// The secretbox primitives alone.

void BM_Encrypt(benchmark::State& state) {
  const std::string plain = testlink::PatternData(1, static_cast<size_t>(state.range(0)));
  const auto key = FixedKey();
  for (auto _ : state) {
    auto r = client::encrypt(plain, key);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt(benchmark::State& state) {
  const std::string plain = testlink::PatternData(1, static_cast<size_t>(state.range(0)));
  const auto key = FixedKey();
  auto sealed = client::encrypt(plain, key);
  if (!sealed) return state.SkipWithError("encrypt failed");
  for (auto _ : state) {
    auto r = client::decrypt(sealed->first, key, sealed->second);
    if (!r) return state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Two pieces every sealing and opening runs per destination: a fresh 24-byte nonce from the
// secure source and the parse of an address (which also hashes it into the client id).
void BM_RandomNonce(benchmark::State& state) {
  for (auto _ : state) {
    auto r = client::RandomBytes(24);
    if (!r) return state.SkipWithError("random source failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ParseClientAddress(benchmark::State& state) {
  if (!EnvReady(state)) return;
  const std::string addr = TheEnv().receiver->Address();
  for (auto _ : state) {
    auto r = chain::address::ParseClientAddress(addr);
    if (!r) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
}

// ---------------------------------------------------------------------------------------------
// A Client's sealing: payload record, serialisation, shared keys (cached after the first use),
// per-destination envelopes. Bytes are payload bytes, counted once however many destinations.

void BM_SealPayload(benchmark::State& state) {
  if (!EnvReady(state)) return;
  Env& e = TheEnv();
  const auto dests = e.Dests(static_cast<int>(state.range(1)));
  const std::string data = testlink::PatternData(2, static_cast<size_t>(state.range(0)));
  const client::PayloadValue value = Bytes(data.begin(), data.end());
  for (auto _ : state) {
    auto p = client::newMessagePayload(value, {}, false);
    if (!p) return state.SkipWithError("payload failed");
    auto envs = e.sender->encryptPayload(*p, dests);
    if (!envs) return state.SkipWithError(envs.error().Message().c_str());
    benchmark::DoNotOptimize(envs);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["dests"] = static_cast<double>(dests.size());
}

// The receiving side: envelope parse, opening (through the message key for several destinations),
// payload parse, as a received frame goes.
void BM_OpenPayload(benchmark::State& state) {
  if (!EnvReady(state)) return;
  Env& e = TheEnv();
  const auto dests = e.Dests(static_cast<int>(state.range(1)));
  const std::string data = testlink::PatternData(2, static_cast<size_t>(state.range(0)));
  auto p = client::newMessagePayload(Bytes(data.begin(), data.end()), {}, false);
  if (!p) return state.SkipWithError("payload failed");
  auto envs = e.sender->encryptPayload(*p, dests);
  if (!envs) return state.SkipWithError(envs.error().Message().c_str());
  const std::string wire = (*envs)[0];
  const std::string src = e.sender->Address();
  for (auto _ : state) {
    client::payloads::Message env;
    if (!env.ParseFromString(wire)) return state.SkipWithError("envelope parse failed");
    auto plain = e.receiver->decryptPayload(env, src);
    if (!plain) return state.SkipWithError(plain.error().Message().c_str());
    client::payloads::Payload got;
    if (!got.ParseFromString(*plain) || got.data().size() != data.size()) {
      return state.SkipWithError("payload parse failed");
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["dests"] = static_cast<double>(dests.size());
}

void PayloadArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "dests"});
  for (int dests : {1, 4}) {
    for (int size : {1 << 10, 4 << 10, 64 << 10}) b->Args({size, dests});
  }
}

// ---------------------------------------------------------------------------------------------
// Session packets: a full data packet (MTU-sized data and a short acknowledgement) and an
// acknowledgement-only packet with many runs.

zeq::pb::Packet DataPacket(size_t bytes) {
  zeq::pb::Packet p;
  p.set_sequence_id(123456);
  p.set_data(testlink::PatternData(3, bytes));
  p.add_ack_start_seq(123000);
  p.set_bytes_read(1ull << 33);
  return p;
}

zeq::pb::Packet AckPacket(int runs) {
  zeq::pb::Packet p;
  for (int i = 0; i < runs; ++i) {
    p.add_ack_start_seq(100000 + static_cast<uint32_t>(i) * 3);
    p.add_ack_seq_count(2);
  }
  p.set_bytes_read(1ull << 33);
  p.set_window_size(4 << 20);
  return p;
}

void BM_PacketEncode(benchmark::State& state) {
  const auto p = DataPacket(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    p.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PacketDecode(benchmark::State& state) {
  const std::string wire = DataPacket(static_cast<size_t>(state.range(0))).SerializeAsString();
  for (auto _ : state) {
    zeq::pb::Packet p;
    if (!p.ParseFromString(wire)) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AckPacketEncodeDecode(benchmark::State& state) {
  const auto p = AckPacket(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    p.SerializeToString(&out);
    zeq::pb::Packet back;
    if (!back.ParseFromString(out)) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------------
// Client messages: the outbound frame (one envelope per destination, 64-byte routing signatures,
// wrapped in a ClientMessage) and the inbound frame a receiver unwraps.

namespace cpb = chain::pb;

// level: a zlib level, or none for no compression.
std::string OutboundFrame(const std::vector<std::string>& envs, const std::vector<std::string>& dests,
                          std::optional<int> level) {
  cpb::OutboundMessage out;
  const std::string sig(64, '\x5a');
  for (const auto& d : dests) {
    out.add_dests(d);
    out.add_signatures(sig);
  }
  for (const auto& env : envs) out.add_payloads(env);
  out.set_nonce(77);
  out.set_block_hash(std::string(32, '\x11'));
  std::string inner = out.SerializeAsString();
  cpb::ClientMessage cm;
  cm.set_message_type(cpb::OUTBOUND_MESSAGE);
  if (level) {
    uLongf bound = compressBound(static_cast<uLong>(inner.size()));
    std::string z(bound, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &bound, reinterpret_cast<const Bytef*>(inner.data()),
              static_cast<uLong>(inner.size()), *level);
    z.resize(bound);
    cm.set_message(std::move(z));
    cm.set_compression_type(cpb::COMPRESSION_ZLIB);
  } else {
    cm.set_message(std::move(inner));
    cm.set_compression_type(cpb::COMPRESSION_NONE);
  }
  return cm.SerializeAsString();
}

// Without compression: what a single-destination send encodes.
void BM_OutboundEncode(benchmark::State& state) {
  if (!EnvReady(state)) return;
  Env& e = TheEnv();
  const auto dests = e.Dests(static_cast<int>(state.range(1)));
  const std::string data = testlink::PatternData(2, static_cast<size_t>(state.range(0)));
  auto p = client::newMessagePayload(Bytes(data.begin(), data.end()), {}, false);
  auto envs = e.sender->encryptPayload(*p, dests);
  if (!envs) return state.SkipWithError(envs.error().Message().c_str());
  for (auto _ : state) {
    auto frame = OutboundFrame(*envs, dests, std::nullopt);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// With zlib at the default level: what a send to several destinations does. Every envelope
// carries the same sealed payload, so zlib only wins where copies fall in its 32 KiB window.
void BM_OutboundEncodeZlib(benchmark::State& state) {
  if (!EnvReady(state)) return;
  Env& e = TheEnv();
  const auto dests = e.Dests(static_cast<int>(state.range(1)));
  const std::string data = testlink::PatternData(2, static_cast<size_t>(state.range(0)));
  auto p = client::newMessagePayload(Bytes(data.begin(), data.end()), {}, false);
  auto envs = e.sender->encryptPayload(*p, dests);
  if (!envs) return state.SkipWithError(envs.error().Message().c_str());
  // The client's level is the default; the fastest is measured beside it for comparison.
  const int level = state.range(2) < 0 ? Z_DEFAULT_COMPRESSION : static_cast<int>(state.range(2));
  size_t plainSize = OutboundFrame(*envs, dests, std::nullopt).size();
  size_t zSize = 0;
  for (auto _ : state) {
    auto frame = OutboundFrame(*envs, dests, level);
    zSize = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["zlib_ratio"] = static_cast<double>(zSize) / static_cast<double>(plainSize);
}

void BM_InboundDecode(benchmark::State& state) {
  if (!EnvReady(state)) return;
  Env& e = TheEnv();
  const std::string data = testlink::PatternData(2, static_cast<size_t>(state.range(0)));
  auto p = client::newMessagePayload(Bytes(data.begin(), data.end()), {}, false);
  auto envs = e.sender->encryptPayload(*p, e.Dests(1));
  if (!envs) return state.SkipWithError(envs.error().Message().c_str());
  cpb::InboundMessage in;
  in.set_src(e.sender->Address());
  in.set_payload((*envs)[0]);
  in.set_prev_hash(std::string(32, '\x22'));
  cpb::ClientMessage cm;
  cm.set_message_type(cpb::INBOUND_MESSAGE);
  cm.set_message(in.SerializeAsString());
  const std::string wire = cm.SerializeAsString();
  for (auto _ : state) {
    cpb::ClientMessage c;
    if (!c.ParseFromString(wire)) return state.SkipWithError("parse failed");
    cpb::InboundMessage i;
    if (!i.ParseFromString(c.message())) return state.SkipWithError("parse failed");
    client::payloads::Message env;
    if (!env.ParseFromString(i.payload())) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The client compresses only frames with several envelopes.
void ZlibArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "dests", "level"});
  for (int level : {-1, 1}) {
    for (int size : {1 << 10, 4 << 10, 64 << 10}) b->Args({size, 4, level});
  }
}

void SizeArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("bytes");
  for (int size : {1 << 10, 4 << 10, 64 << 10}) b->Arg(size);
}

BENCHMARK(BM_Encrypt)->Apply(SizeArgs);
BENCHMARK(BM_Decrypt)->Apply(SizeArgs);
BENCHMARK(BM_RandomNonce);
BENCHMARK(BM_ParseClientAddress);
BENCHMARK(BM_SealPayload)->Apply(PayloadArgs);
BENCHMARK(BM_OpenPayload)->Apply(PayloadArgs);
BENCHMARK(BM_PacketEncode)->Apply(SizeArgs);
BENCHMARK(BM_PacketDecode)->Apply(SizeArgs);
BENCHMARK(BM_AckPacketEncodeDecode)->ArgName("runs")->Arg(1)->Arg(64);
BENCHMARK(BM_OutboundEncode)->Apply(PayloadArgs);
BENCHMARK(BM_OutboundEncodeZlib)->Apply(ZlibArgs);
BENCHMARK(BM_InboundDecode)->Apply(SizeArgs);

}  // namespace

void ShutdownEnv() { theEnv.reset(); }

}  // namespace karvel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  karvel::ShutdownEnv();
  return 0;
}
