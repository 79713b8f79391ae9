/*
 * Joins a TUN device to the network stack and the SOCKS5 handlers behind it, and runs the commands
 * that add and remove routes through the device. Packets from the device pass through the reader
 * task into NetStack::Input; packets from the stack come back through a callback that writes them
 * to the device. The reader works on its own duplicate of the descriptor, so stopping it leaves
 * the device open. Close order matters: the stopped flag is set before the stack stops, and the
 * stack stops before the device is destroyed.
 */
#include "app/arch/tun_bridge.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <mutex>

#include "app/arch/netstack.h"
#include "app/arch/route.h"
#include "app/util/util.h"
#include "base/log.h"
#include "base/task.h"

namespace karvel::arch {

// Copies packets from the device into the stack, one at a time through one buffer.
struct TunReader : std::enable_shared_from_this<TunReader> {
  // The strand is declared before desc because desc is constructed from it, and members are
  // initialised in declaration order.
  explicit TunReader(Executor ex) : strand(asio::make_strand(ex)), desc(strand) {}
  Strand strand;
  asio::posix::stream_descriptor desc;
  std::array<uint8_t, 1500> buf;  // allocated once, with the reader
  std::atomic<bool> stopped{false};
};

namespace {

// The shared pointer parameter keeps the reader and its buffer alive while the task is suspended,
// even after the bridge has dropped its own reference.
awaitable<void> ReadDevice(std::shared_ptr<TunReader> r) {
  for (;;) {
    auto [ec] = co_await r->desc.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec) co_return;
    // Reads until the queue is empty, so a burst of packets costs one wait. This needs a
    // non-blocking descriptor: a blocking read would hold the strand, and the close posted by
    // TunBridge::Close could not run.
    for (;;) {
      ssize_t n = ::read(r->desc.native_handle(), r->buf.data(), r->buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) co_return;  // the end of the device
      auto st = NetStack::Get().Input(std::span<const uint8_t>(r->buf.data(), static_cast<size_t>(n)));
      if (!st) {
        if (r->stopped.load()) co_return;  // the bridge is being closed
        log::Fatalf("Failed to write data to network stack: {}", st.error());
      }
    }
  }
}

void WriteStdout(const std::string& s) {
  if (s.empty()) return;
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<std::unique_ptr<TunBridge>> StartTunBridgeOn(Executor ex, std::unique_ptr<TunDevice> dev,
                                                    tcp::endpoint proxy,
                                                    std::chrono::milliseconds udp_idle) {
  std::unique_ptr<TunBridge> b(new TunBridge());
  b->dev_ = std::move(dev);
  b->tcp_ = std::make_unique<Socks5TcpHandler>(ex, proxy);
  b->udp_ = std::make_unique<Socks5UdpHandler>(ex, proxy, udp_idle);

  // Both numbers refer to the same open device, but each owner closes its own: desc closes the
  // duplicate, TunDevice the original.
  int rfd = ::dup(b->dev_->Fd());
  if (rfd < 0) return Fail(Errorf("dup TUN descriptor: {}", std::strerror(errno)));
  auto reader = std::make_shared<TunReader>(ex);
  ErrorCode ec;
  reader->desc.assign(rfd, ec);
  // A failed assign has not taken ownership of rfd, so it is closed by hand.
  if (ec) {
    ::close(rfd);
    return Fail(Errorf("TUN descriptor: {}", ec.message()));
  }

  // The callback holds a plain pointer, which is valid only while dev_ lives; the destructor body
  // stops the stack before the members are destroyed.
  TunDevice* out = b->dev_.get();
  auto output = [out](std::span<const uint8_t> packet) {
    // A packet the device does not take now is dropped; TCP sends it again.
    (void)out->Write(packet);
  };
  if (auto st = NetStack::Get().Start(ex, output, b->tcp_.get(), b->udp_.get()); !st) {
    return Fail(st.error());
  }
  // Set only once the stack has started. On an earlier return reader_ is null, and Close, run by
  // the destructor, skips the reader.
  b->reader_ = reader;
  Spawn(reader->strand, ReadDevice(reader), "tun-reader");
  log::Printf("TUN device {} bridged to local proxy {}:{}", b->dev_->Name(),
              proxy.address().to_string(), proxy.port());
  return b;
}

Result<std::unique_ptr<TunBridge>> StartTunBridge(Executor ex, const TunBridgeConfig& cfg) {
  auto dev = OpenTunDevice(cfg.tun_name, cfg.tun_device_addr, cfg.tun_gateway, cfg.tun_mask,
                           true, cfg.tun_dns);
  if (!dev) return Fail(Errorf("failed to open TUN device: {}", dev.error()));
  ErrorCode ec;
  // Accepts only a numeric address; a host name must be resolved before it gets here.
  auto ip = asio::ip::make_address(cfg.proxy_ip, ec);
  if (ec) return Fail(Errorf("invalid proxy server address: {}", cfg.proxy_ip));
  return StartTunBridgeOn(std::move(ex), std::move(*dev), tcp::endpoint(ip, cfg.proxy_port),
                          cfg.udp_idle);
}

TunBridge::~TunBridge() { Close(); }

void TunBridge::Close() {
  if (closed_) return;
  closed_ = true;
  if (reader_) {
    reader_->stopped.store(true);
    // Posted to the strand so that the close cannot run during a read. It ends a pending wait with
    // an error, which ends ReadDevice; the captured pointer keeps the reader alive until then.
    asio::post(reader_->strand, [r = reader_] {
      ErrorCode ec;
      r->desc.close(ec);
    });
  }
  udp_->Close();
  NetStack::Get().Stop();
}

Status AddTunRoutes(const std::vector<std::string>& routes, const std::string& gateway,
                    const std::string& device, TunRoutes& added) {
  // Recorded before the first command, so that RemoveTunRoutes has what it needs even when a later
  // route fails.
  added.gateway = gateway;
  added.device = device;
  for (const auto& r : routes) {
    log::Printf("Adding route {}", r);
    CommandResult res = AddRouteCmd(r, gateway, device);
    WriteStdout(res.output);
    if (res.error) {
      std::string text = util::ParseExecError(res.error);
      WriteStdout(text);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return Fail(Errorf("add route {} error: {}", r, text));
    }
    added.added.push_back(r);
  }
  return {};
}

void RemoveTunRoutes(TunRoutes& routes) {
  for (auto it = routes.added.rbegin(); it != routes.added.rend(); ++it) {
    log::Printf("Deleting route {}", *it);
    CommandResult res = DeleteRouteCmd(*it, routes.gateway, routes.device);
    WriteStdout(res.output);
    if (res.error) WriteStdout(util::ParseExecError(res.error));
  }
  // With the list empty, a second call removes nothing.
  routes.added.clear();
}

}  // namespace karvel::arch
