/*
 * Runs a single lwIP instance as a user-space endpoint for raw IP packets. Input feeds packets in,
 * lwIP calls back into the handlers for TCP and UDP, and whatever it sends leaves through the
 * output function given to Start. lwIP itself has no locking here, so Input, SendUdp, the timer
 * loop, Start and Stop enter it under mu_, and the callbacks they trigger run with that lock held.
 * Start and Stop may alternate; a generation number retires the timer loop of an earlier run.
 */
#include "app/arch/netstack.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "base/task.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"

// The stack's clock (NO_SYS builds take it from the platform).
extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  // Wraps after about 49.7 days (2^32 ms), which lwIP allows for by comparing differences. The
  // steady clock keeps timers unaffected by changes of the wall clock.
  return static_cast<u32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace karvel::arch {
namespace {

// Matches TCP_TMR_INTERVAL in lwipopts.h; a longer wait would make the TCP timers run late.
constexpr auto kTimerInterval = std::chrono::milliseconds(250);
constexpr uint8_t kListenBacklog = 255;

// The per-connection key record handed to the stack as the callback argument.
struct TcpKey {
  // The record is allocated in Accept and holds a reference to the connection for as long as the
  // stack may call back. Either Err or Detach deletes it.
  std::shared_ptr<StackTcpConn> conn;
};

struct netif g_netif;
// lwip_init must run once per process, so this stays set across Stop and a later Start.
bool g_lwip_initialised = false;
// Output of a chained packet is flattened here; only used under the stack lock.
std::vector<uint8_t> g_out_buf;

const char* LwipErrText(err_t err) {
  switch (err) {
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "routing problem";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "illegal value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "low-level netif error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
    default: return "unknown error";
  }
}

Error LwipError(const char* what, err_t err) {
  return Errorf("{}: {}", what, LwipErrText(err));
}

}  // namespace

struct NetStackCallbacks {
  static err_t Output(struct pbuf* p) {
    NetStack& s = NetStack::Get();
    if (!s.output_) return ERR_OK;
    if (p->next == nullptr) {
      // The span points into the stack's own buffer, or below into one reused for the next packet,
      // so it is good only during the call.
      s.output_(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), p->len));
    } else {
      g_out_buf.resize(p->tot_len);
      pbuf_copy_partial(p, g_out_buf.data(), p->tot_len, 0);
      s.output_(std::span<const uint8_t>(g_out_buf.data(), g_out_buf.size()));
    }
    return ERR_OK;
  }
  // The next-hop address is ignored: a TUN link has no link-layer addressing to resolve.
  static err_t Output4(struct netif*, struct pbuf* p, const ip4_addr_t*) { return Output(p); }
  static err_t Output6(struct netif*, struct pbuf* p, const ip6_addr_t*) { return Output(p); }

  static err_t NetifInit(struct netif* n) {
    n->name[0] = 'k';
    n->name[1] = 'v';
    // Fits TCP_MSS for IPv4: 1500 - 20 (IP header) - 20 (TCP header) = 1460.
    n->mtu = 1500;
    n->output = Output4;
    n->output_ip6 = Output6;
    return ERR_OK;
  }

  // A null p with ERR_OK means the peer has closed its side, and is passed on to OnRecv. The
  // result decides who owns p: after ERR_OK lwIP no longer touches it, while after most errors it
  // keeps p and offers it again. The early exits therefore free p and return ERR_OK.
  static err_t Recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t err) {
    auto* key = static_cast<TcpKey*>(arg);
    if (key == nullptr) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    if (err != ERR_OK && p != nullptr) {
      pbuf_free(p);
      return ERR_OK;
    }
    // The handler may detach (and so free the key) inside the call.
    auto conn = key->conn;
    return conn->OnRecv(p);
  }
  static err_t Sent(void* arg, struct tcp_pcb*, u16_t len) {
    if (auto* key = static_cast<TcpKey*>(arg)) {
      auto conn = key->conn;
      conn->OnSent(len);
    }
    return ERR_OK;
  }
  // lwIP is giving up the pcb when it calls this, so nothing may use the pcb from here on. The
  // connection is moved out first, so it outlives the record and OnError runs after the stack's
  // reference is gone.
  static void Err(void* arg, err_t err) {
    auto* key = static_cast<TcpKey*>(arg);
    if (key == nullptr) return;
    auto conn = std::move(key->conn);
    delete key;
    conn->OnError(err);
  }
  static err_t Poll(void* arg, struct tcp_pcb*) {
    if (auto* key = static_cast<TcpKey*>(arg)) {
      auto conn = key->conn;
      conn->OnPoll();
    }
    return ERR_OK;
  }
  static err_t Accept(void*, struct tcp_pcb* pcb, err_t err) {
    NetStack& s = NetStack::Get();
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    std::shared_ptr<StackTcpConn> conn;
    if (s.tcp_handler_) conn = s.tcp_handler_->Accept(pcb);
    if (!conn) {
      // After an abort lwIP must be told ERR_ABRT, or it would go on using the freed pcb.
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    tcp_arg(pcb, new TcpKey{std::move(conn)});
    tcp_recv(pcb, Recv);
    tcp_sent(pcb, Sent);
    tcp_err(pcb, Err);
    // The interval counts slow TCP ticks of 2 * 250 = 500 ms, so Poll comes about every 4 * 500 ms
    // = 2 s.
    tcp_poll(pcb, Poll, 4);
    return ERR_OK;
  }
  static void UdpRecv(void*, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port,
                      const ip_addr_t* dst, u16_t dst_port) {
    NetStack& s = NetStack::Get();
    if (!s.udp_handler_) {
      // A receive callback owns p, so without a handler it has to be freed here.
      pbuf_free(p);
      return;
    }
    s.udp_handler_->Receive(p, *addr, port, *dst, dst_port);
  }
};

NetStack& NetStack::Get() {
  static NetStack* s = new NetStack();  // lives to the process end, like lwIP's own state
  return *s;
}

bool NetStack::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

// Builds the interface, the TCP listener and the UDP pcb in that order; a failing step undoes the
// ones before it. The members are set only after the last step, so a failed Start leaves running_
// false and can be tried again.
Status NetStack::Start(Executor ex, Output output, StackTcpHandler* tcp, StackUdpHandler* udp) {
  std::unique_lock lk(mu_);
  if (running_) return Fail("network stack already started");
  if (!g_lwip_initialised) {
    lwip_init();
    g_lwip_initialised = true;
  }
  // Rebases the pending timeouts on the present time; otherwise those left from a stopped run
  // would all be overdue at once.
  sys_restart_timeouts();

  // A point-to-point interface without broadcast; the address only has to be set for the
  // stack to route through it, since input takes every destination anyway.
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 10, 0, 86, 1);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  if (netif_add(&g_netif, &addr, &mask, &gw, nullptr, NetStackCallbacks::NetifInit, ip_input) ==
      nullptr) {
    return Fail("network stack: adding the interface failed");
  }
  netif_set_default(&g_netif);
  netif_set_up(&g_netif);
  netif_set_link_up(&g_netif);

  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) {
    netif_remove(&g_netif);
    return Fail("network stack: tcp_new failed");
  }
  if (err_t e = tcp_bind(pcb, IP_ANY_TYPE, 0); e != ERR_OK) {
    tcp_close(pcb);
    netif_remove(&g_netif);
    return Fail(LwipError("network stack: tcp_bind", e));
  }
  // On success lwIP frees pcb and returns a smaller listening one, so later cleanup closes lpcb.
  // On failure pcb is still ours to close.
  struct tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, kListenBacklog);
  if (lpcb == nullptr) {
    tcp_close(pcb);
    netif_remove(&g_netif);
    return Fail("network stack: tcp_listen failed");
  }
  tcp_accept(lpcb, NetStackCallbacks::Accept);

  struct udp_pcb* upcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (upcb == nullptr) {
    tcp_close(lpcb);
    netif_remove(&g_netif);
    return Fail("network stack: udp_new failed");
  }
  if (err_t e = udp_bind(upcb, IP_ANY_TYPE, 0); e != ERR_OK) {
    udp_remove(upcb);
    tcp_close(lpcb);
    netif_remove(&g_netif);
    return Fail(LwipError("network stack: udp_bind", e));
  }
  udp_recv(upcb, NetStackCallbacks::UdpRecv, nullptr);

  listener_ = lpcb;
  udp_ = upcb;
  output_ = std::move(output);
  tcp_handler_ = tcp;
  udp_handler_ = udp;
  running_ = true;
  // Start and Stop both raise the number: a loop started with 1 sees 2 after Stop and 3 after the
  // next Start, and ends either way.
  uint64_t gen = ++generation_;
  auto strand = asio::make_strand(ex);
  timer_ = std::make_shared<asio::steady_timer>(strand);
  // Released first because RunTimers takes the same lock.
  lk.unlock();
  Spawn(strand, RunTimers(gen), "netstack-timers");
  return {};
}

awaitable<void> NetStack::RunTimers(uint64_t generation) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(mu_);
    timer = timer_;
  }
  for (;;) {
    timer->expires_after(kTimerInterval);
    // The result is ignored, since expiry and cancellation both lead to the check below. The lock
    // is taken after the wait and released at the end of each pass, so it is not held while
    // suspended.
    co_await timer->async_wait(use_tuple);
    std::lock_guard lk(mu_);
    if (!running_ || generation_ != generation) co_return;
    sys_check_timeouts();
  }
}

void NetStack::Stop() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    running_ = false;
    ++generation_;
    // Every connection goes, each with its handler told through the error callback.
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
    tcp_close(listener_);
    listener_ = nullptr;
    udp_remove(udp_);
    udp_ = nullptr;
    netif_remove(&g_netif);
    // Cleared only after the aborts above, so that their resets can still leave through output_.
    output_ = nullptr;
    tcp_handler_ = nullptr;
    udp_handler_ = nullptr;
    timer = std::move(timer_);
  }
  // The timer belongs to its strand: cancel it there.
  if (timer) {
    // The lambda holds its own reference, which keeps the timer alive until the cancel has run.
    // Should the cancel miss a wait, the changed generation ends the loop at its next wake-up.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

Status NetStack::Input(std::span<const uint8_t> packet) {
  // pbuf lengths are 16 bits wide, so a larger size would be cut by the cast.
  if (packet.size() > 0xffff) return Fail("packet too large");
  std::lock_guard lk(mu_);
  if (!running_) return Fail("network stack not started");
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return Fail("network stack: out of memory");
  // PBUF_RAM gives one contiguous block, so a single copy fills it.
  std::memcpy(p->payload, packet.data(), packet.size());
  if (err_t e = g_netif.input(p, &g_netif); e != ERR_OK) {
    // lwIP takes over p only when input succeeds.
    pbuf_free(p);
    return Fail(LwipError("network stack input", e));
  }
  return {};
}

Status NetStack::SendUdp(std::span<const uint8_t> data, const asio::ip::address& src,
                         uint16_t src_port, const asio::ip::address& dst, uint16_t dst_port) {
  // Leaves room for the 8-byte UDP header: at most 65535 - 8 = 65527 bytes.
  if (data.size() > 0xffff - 8) return Fail("datagram too large");
  ip_addr_t s = ToLwipAddress(src);
  ip_addr_t d = ToLwipAddress(dst);
  std::lock_guard lk(mu_);
  if (!running_) return Fail("network stack not started");
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return Fail("network stack: out of memory");
  pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  // src is passed explicitly because the pcb is bound to no particular address; a reply can thus
  // carry the address the client had sent to.
  err_t e = udp_sendfrom(udp_, p, &s, src_port, &d, dst_port);
  // Sending does not take over p, so it is freed on success and failure alike.
  pbuf_free(p);
  if (e != ERR_OK) return Fail(LwipError("network stack udp send", e));
  return {};
}

// Cuts a pcb off from its connection and hands the stack's reference to the caller. The pcb itself
// stays open, but its later events, errors included, no longer reach the connection. It takes no
// lock itself, and a second call finds no record and returns null.
std::shared_ptr<StackTcpConn> NetStack::Detach(struct tcp_pcb* pcb) {
  auto* key = static_cast<TcpKey*>(pcb->callback_arg);
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
  if (key == nullptr) return nullptr;
  auto conn = std::move(key->conn);
  delete key;
  return conn;
}

asio::ip::address ToAsioAddress(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return asio::ip::address_v4(b);
}

ip_addr_t ToLwipAddress(const asio::ip::address& a) {
  ip_addr_t out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // Sets the address type as well as clearing the value, so it has to come before the copy.
    ip_addr_set_zero_ip4(&out);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    ip_addr_set_zero_ip6(&out);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
  }
  return out;
}

}  // namespace karvel::arch
