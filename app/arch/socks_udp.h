#pragma once
// The stack's UDP handler: each flow (source and destination pair) gets its own SOCKS5 UDP
// ASSOCIATE with the proxy; datagrams are relayed both ways, and a flow that hears nothing from the
// proxy for the idle time is closed (its next datagram makes a new association).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/arch/netstack.h"
#include "base/asio.h"

namespace karvel::arch {

class UdpFlow;

class Socks5UdpHandler : public StackUdpHandler {
 public:
  static constexpr std::chrono::seconds kDefaultIdle{30};

  Socks5UdpHandler(Executor ex, tcp::endpoint proxy,
                   std::chrono::milliseconds idle = kDefaultIdle);
  ~Socks5UdpHandler() override;
  void Receive(struct pbuf* p, const ip_addr_t& src, uint16_t src_port, const ip_addr_t& dst,
               uint16_t dst_port) override;
  // Closes every flow.
  void Close();
  // Flows open now.
  size_t Flows();
  // Associations made so far.
  size_t Associations();

 private:
  friend class UdpFlow;
  using Key = std::pair<udp::endpoint, udp::endpoint>;  // source, destination

  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace karvel::arch
