// The relay stream multiplexer's receiving side: the frame decoder alone, and a whole server
// session fed hostile bytes through an in-memory connection whose reads return them in pieces.
// What must hold: no crash, no hang; a frame never reaches past its input and decodes the same
// whether its bytes come at once or one by one; a session ends on every input, and once its
// streams are read and closed no received byte stays counted against its receive room.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/conn.h"
#include "base/runtime.h"
#include "base/task.h"
#include "relay/mux/frame.h"
#include "relay/mux/session.h"

namespace mux = karvel::relay::mux;
using karvel::awaitable;
using karvel::Result;
namespace asio = karvel::asio;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mux_fuzz: %s\n", what);
    std::abort();
  }
}

// Serves the input to reads in the given piece sizes, then the end of the stream; takes writes.
class FeedConn : public karvel::Conn {
 public:
  FeedConn(std::vector<uint8_t> data, std::vector<size_t> pieces) : data_(std::move(data)), pieces_(std::move(pieces)) {}
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (closed_ || off_ >= data_.size()) co_return karvel::Fail(karvel::ErrEOF());
    size_t n = pieces_.empty() ? data_.size() : pieces_[piece_++ % pieces_.size()];
    n = std::min({n, buf.size(), data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    if (closed_) co_return karvel::Fail("closed");
    co_return buf.size();
  }
  karvel::Status Close() override {
    closed_ = true;
    return {};
  }
  std::string LocalAddr() const override { return "feed"; }
  std::string RemoteAddr() const override { return "feed"; }

 private:
  std::vector<uint8_t> data_;
  std::vector<size_t> pieces_;
  size_t off_ = 0, piece_ = 0;
  std::atomic<bool> closed_{false};
};

karvel::Runtime& Rt() {
  static karvel::Runtime rt(2);
  return rt;
}

void Frames(const std::vector<uint8_t>& in, uint8_t version) {
  // At once.
  std::vector<std::pair<size_t, uint32_t>> whole;
  mux::ByteSpan rest(in.data(), in.size());
  bool bad = false;
  while (true) {
    auto d = mux::DecodeFrame(rest, version);
    if (!d) {
      Check(d.error() == mux::ErrInvalidProtocol(), "a decode error other than invalid protocol");
      bad = true;
      break;
    }
    if (!*d) break;
    const auto& f = **d;
    Check(f.consumed >= mux::kHeaderSize && f.consumed <= rest.size(), "a frame reaches past its input");
    Check(f.data.size() + mux::kHeaderSize == f.consumed, "a frame's data and length disagree");
    Check(f.version == version && f.cmd <= mux::kCmdUPD, "a bad frame decoded");
    Check(f.cmd != mux::kCmdUPD || f.data.size() == mux::kUpdSize, "a window update of the wrong size");
    uint8_t h[mux::kHeaderSize];
    mux::PutHeader(std::span<uint8_t, mux::kHeaderSize>(h, mux::kHeaderSize), f.version, f.cmd,
                   static_cast<uint16_t>(f.data.size()), f.sid);
    Check(std::memcmp(h, rest.data(), mux::kHeaderSize) == 0, "a header prints to other bytes");
    whole.emplace_back(f.consumed, f.sid);
    rest = rest.subspan(f.consumed);
  }
  // Byte by byte, as a reader that gets one byte per read would see it.
  std::vector<std::pair<size_t, uint32_t>> bytewise;
  size_t start = 0, end = 0;
  bool bad2 = false;
  while (end <= in.size()) {
    auto d = mux::DecodeFrame(mux::ByteSpan(in.data() + start, end - start), version);
    if (!d) {
      bad2 = true;
      break;
    }
    if (!*d) {
      if (end == in.size()) break;
      ++end;
      continue;
    }
    bytewise.emplace_back((*d)->consumed, (*d)->sid);
    start += (*d)->consumed;
  }
  Check(whole == bytewise && bad == bad2, "pieces decode other frames than the whole input");
}

awaitable<void> ReadStream(std::shared_ptr<mux::Stream> s, int mode) {
  std::vector<uint8_t> buf(1 + mode * 977);
  for (int i = 0;; ++i) {
    auto r = co_await s->Read(asio::buffer(buf));
    if (!r) break;
    if (mode == 2 && i == 3) co_await s->CloseWrite();
    if (mode == 3 && i == 1) break;  // closed with data still buffered
    if (mode == 4) (void)co_await s->Write(asio::buffer(buf.data(), *r));
  }
  (void)s->Close();
}

awaitable<void> RunSession(std::vector<uint8_t> data, std::vector<size_t> pieces, int version, int modeSeed) {
  auto ex = co_await asio::this_coro::executor;
  mux::Config c = mux::DefaultConfig();
  c.Version = version;
  c.MaxFrameSize = 4096;
  c.MaxReceiveBuffer = 65536;
  c.MaxStreamBuffer = 16384;
  c.AcceptBacklog = 4;
  auto sess = *mux::Session::Server(ex, std::make_shared<FeedConn>(std::move(data), std::move(pieces)), &c);
  karvel::TaskGroup readers;
  for (int i = 0;; ++i) {
    auto s = co_await sess->AcceptStream();
    if (!s) break;
    readers.Spawn(ex, ReadStream(*s, (modeSeed + i) % 5));
  }
  Check(sess->IsClosed(), "accepting failed on an open session");
  co_await readers.Wait();
  co_await sess->Wait();
  Check(sess->NumStreams() == 0, "streams left behind by a closed session");
  Check(sess->BufferedBytes() == 0, "received bytes still counted after every stream closed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const uint8_t what = fdp.ConsumeIntegral<uint8_t>();
  const int version = (what & 1) ? 2 : 1;
  if (what & 2) {
    Frames(fdp.ConsumeRemainingBytes<uint8_t>(), static_cast<uint8_t>(version));
    return 0;
  }
  std::vector<size_t> pieces;
  const size_t npieces = fdp.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < npieces; ++i) pieces.push_back(fdp.ConsumeIntegralInRange<size_t>(1, 70000));
  const int modeSeed = what >> 2;
  auto bytes = fdp.ConsumeRemainingBytes<uint8_t>();
  Rt().RunBlocking(RunSession(std::move(bytes), std::move(pieces), version, modeSeed));
  return 0;
}
