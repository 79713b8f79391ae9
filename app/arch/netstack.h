#pragma once
// The glue around the user-space TCP/IP stack (lwIP, built with the catch-all patch): one
// interface that takes every destination, whose IPv4 and IPv6 output goes to one output function;
// one listening TCP endpoint and one UDP endpoint whose traffic goes to the registered handlers;
// a key record per TCP connection as the stack's callback argument; timers every 250 ms. lwIP is
// one process-wide instance, so the stack is too, and every call into it is made under its lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/asio.h"
#include "base/error.h"
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace karvel::arch {

// One stack TCP connection as a handler sees it. Every method runs with the stack lock held,
// inside a call into the stack, and must not block.
class StackTcpConn {
 public:
  virtual ~StackTcpConn() = default;
  // Data from the stack's peer (it owns p now), or nullptr once the peer finished sending.
  // ERR_ABRT when the method aborted the connection.
  virtual err_t OnRecv(struct pbuf* p) = 0;
  // Sent data was acknowledged: send-buffer space is back.
  virtual void OnSent(uint16_t len) = 0;
  // The stack dropped the connection (reset or abort); its pcb is gone.
  virtual void OnError(err_t err) = 0;
  // Called about every two seconds while the connection lives.
  virtual void OnPoll() = 0;
};

class StackTcpHandler {
 public:
  virtual ~StackTcpHandler() = default;
  // A new connection; the pcb's local address and port are the original destination. A null
  // result refuses it with a reset. Runs under the stack lock.
  virtual std::shared_ptr<StackTcpConn> Accept(struct tcp_pcb* pcb) = 0;
};

class StackUdpHandler {
 public:
  virtual ~StackUdpHandler() = default;
  // One datagram (the handler owns p) with its source and original destination. Runs under the
  // stack lock.
  virtual void Receive(struct pbuf* p, const ip_addr_t& src, uint16_t src_port,
                       const ip_addr_t& dst, uint16_t dst_port) = 0;
};

class NetStack {
 public:
  using Output = std::function<void(std::span<const uint8_t> packet)>;

  static NetStack& Get();

  // The lock every call into lwIP is made under.
  std::mutex& Mutex() { return mu_; }

  // Brings up the catch-all interface, the listener (backlog 255) and the UDP endpoint, and
  // starts the timers on ex. Fails when the stack already runs.
  Status Start(Executor ex, Output output, StackTcpHandler* tcp, StackUdpHandler* udp);
  // Aborts every connection (their OnError runs), removes the endpoints and the interface and
  // stops the timers. Start may be called again afterwards.
  void Stop();
  bool Running();

  // Writes one IP packet into the stack.
  Status Input(std::span<const uint8_t> packet);

  // Sends a datagram out of the stack from src to dst (takes the lock).
  Status SendUdp(std::span<const uint8_t> data, const asio::ip::address& src, uint16_t src_port,
                 const asio::ip::address& dst, uint16_t dst_port);

  // With the lock held: forgets the connection's key record and callbacks, so the stack never
  // calls its handler again; the caller closes or aborts the pcb next. Gives the handler object.
  static std::shared_ptr<StackTcpConn> Detach(struct tcp_pcb* pcb);

 private:
  NetStack() = default;
  awaitable<void> RunTimers(uint64_t generation);

  std::mutex mu_;
  bool running_ = false;
  uint64_t generation_ = 0;
  Output output_;
  StackTcpHandler* tcp_handler_ = nullptr;
  StackUdpHandler* udp_handler_ = nullptr;
  struct tcp_pcb* listener_ = nullptr;
  struct udp_pcb* udp_ = nullptr;
  std::shared_ptr<asio::steady_timer> timer_;

  friend struct NetStackCallbacks;
};

asio::ip::address ToAsioAddress(const ip_addr_t& a);
ip_addr_t ToLwipAddress(const asio::ip::address& a);

}  // namespace karvel::arch
