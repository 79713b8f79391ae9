#pragma once
// The stack's TCP handler: each stack connection becomes a SOCKS5 CONNECT to the proxy for its
// original destination, relayed both ways with the stack's window as back-pressure.
#include <atomic>
#include <cstddef>
#include <memory>

#include "app/arch/netstack.h"
#include "base/asio.h"

namespace karvel::arch {

class Socks5TcpHandler : public StackTcpHandler {
 public:
  Socks5TcpHandler(Executor ex, tcp::endpoint proxy);
  std::shared_ptr<StackTcpConn> Accept(struct tcp_pcb* pcb) override;
  // Connections still relayed (or being set up).
  size_t Active() const { return active_->load(); }

 private:
  Executor ex_;
  tcp::endpoint proxy_;
  std::shared_ptr<std::atomic<size_t>> active_;
};

}  // namespace karvel::arch
