#pragma once
// The TUN part of client mode: the device, the stack between it and the local proxy, and the VPN
// routes through the device.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/arch/socks_tcp.h"
#include "app/arch/socks_udp.h"
#include "app/arch/tun_device.h"
#include "base/asio.h"
#include "base/error.h"

namespace karvel::arch {

struct TunBridgeConfig {
  std::string tun_name;         // TunName
  std::string tun_device_addr;  // TunDeviceAddr
  std::string tun_gateway;      // TunGateway
  std::string tun_mask;         // TunMask
  std::vector<std::string> tun_dns;
  std::string proxy_ip;         // LocalSocksAddr, resolved
  uint16_t proxy_port = 0;
  std::chrono::milliseconds udp_idle = Socks5UdpHandler::kDefaultIdle;
};

// The running bridge. Client mode keeps it for the life of the process; Close (tests) stops the
// stack and the reader but leaves the device as it is.
class TunBridge {
 public:
  ~TunBridge();
  void Close();
  TunDevice& Device() { return *dev_; }
  Socks5TcpHandler& Tcp() { return *tcp_; }
  Socks5UdpHandler& Udp() { return *udp_; }

 private:
  friend Result<std::unique_ptr<TunBridge>> StartTunBridgeOn(Executor, std::unique_ptr<TunDevice>,
                                                             tcp::endpoint,
                                                             std::chrono::milliseconds);
  TunBridge() = default;
  std::unique_ptr<TunDevice> dev_;
  std::unique_ptr<Socks5TcpHandler> tcp_;
  std::unique_ptr<Socks5UdpHandler> udp_;
  std::shared_ptr<struct TunReader> reader_;
  bool closed_ = false;
};

// Client start-up, TUN part: opens the device (persistent), makes the stack's output go to it,
// registers the SOCKS5 handlers for the proxy, starts the stack and the task that feeds the
// device's packets into it, and logs that the bridge runs. "failed to open TUN device: %v" when the
// device cannot be opened.
Result<std::unique_ptr<TunBridge>> StartTunBridge(Executor ex, const TunBridgeConfig& cfg);

// The same over a device opened already (any descriptor of whole packets).
Result<std::unique_ptr<TunBridge>> StartTunBridgeOn(
    Executor ex, std::unique_ptr<TunDevice> dev, tcp::endpoint proxy,
    std::chrono::milliseconds udp_idle = Socks5UdpHandler::kDefaultIdle);

// The VPN routes that client mode added, to be removed at its end.
struct TunRoutes {
  std::string gateway;
  std::string device;
  std::vector<std::string> added;  // in the order added
};

// Adds each route (CIDR text) through the gateway and device, logging "Adding route %s", and
// records each one added in added. The commands' output goes to standard output; on a failure its
// error text is written there too and returned as the error, with the routes added before still
// recorded, so that the caller removes them on its way out.
Status AddTunRoutes(const std::vector<std::string>& routes, const std::string& gateway,
                    const std::string& device, TunRoutes& added);

// Removes the routes in reverse order ("Deleting route %s"); a failure is written to standard
// output and the next route is removed all the same.
void RemoveTunRoutes(TunRoutes& routes);

}  // namespace karvel::arch
