/*
 * Carries each TCP connection that the stack accepts over a proxy connection of its own. Stack
 * callbacks run under the stack lock and only buffer bytes, set state and signal; the socket work
 * is done by coroutines on the relay's strand. Run connects and sends the CONNECT request, then
 * runs Upstream and Downstream side by side and closes both ends once both are done. The two sides
 * share pcb_, inbound_ and peer_fin_ under the stack lock, and a null pcb_ tells both directions
 * that the stack connection is gone.
 */
#include "app/arch/socks_tcp.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "app/arch/signal.h"
#include "app/arch/socks5_client.h"
#include "base/log.h"
#include "base/task.h"

namespace karvel::arch {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

class TcpRelay : public StackTcpConn, public std::enable_shared_from_this<TcpRelay> {
 public:
  // The pcb's local address is the destination the peer dialled, since the stack answers in its
  // name. It is copied here because the pcb may be gone by the time Run asks for the CONNECT.
  TcpRelay(Executor ex, struct tcp_pcb* pcb, std::shared_ptr<std::atomic<size_t>> active)
      : strand_(asio::make_strand(ex)),
        sock_(strand_),
        up_(strand_),
        down_(strand_),
        pcb_(pcb),
        dst_ip_(ToAsioAddress(pcb->local_ip)),
        dst_port_(pcb->local_port),
        active_(std::move(active)) {
    active_->fetch_add(1);
  }
  ~TcpRelay() override { active_->fetch_sub(1); }

  // Runs the relay on its own strand; safe to call under the stack lock (it only queues).
  void Start(tcp::endpoint proxy) {
    // shared_from_this needs an owning shared_ptr, so this cannot be called from the constructor.
    // The coroutine's reference keeps the relay alive until Run returns.
    Spawn(strand_, Run(shared_from_this(), std::move(proxy)), "tun-tcp");
  }

  static awaitable<void> Run(std::shared_ptr<TcpRelay> self, tcp::endpoint proxy);

  // Stack side, under the stack lock.
  err_t OnRecv(struct pbuf* p) override {
    // lwIP reports the peer's FIN as a null pbuf.
    if (p == nullptr) {
      peer_fin_ = true;
    } else {
      size_t old = inbound_.size();
      // tot_len covers the whole pbuf chain, which the copy flattens. tcp_recved is left to
      // Upstream, so the window stays reduced by these bytes until the proxy has taken them.
      inbound_.resize(old + p->tot_len);
      pbuf_copy_partial(p, inbound_.data() + old, p->tot_len, 0);
      pbuf_free(p);
    }
    up_.Notify();
    return ERR_OK;
  }
  void OnSent(uint16_t) override { down_.Notify(); }
  void OnError(err_t) override {
    // lwIP has already freed the pcb when it reports an error, so the pointer is dropped and must
    // not be closed or aborted.
    pcb_ = nullptr;
    Wake();
  }
  // With nothing in flight no acknowledgement would wake a Downstream that found no room, so the
  // periodic poll makes it try again.
  void OnPoll() override { down_.Notify(); }

 private:
  static awaitable<void> Upstream(std::shared_ptr<TcpRelay> self);
  static awaitable<void> Downstream(std::shared_ptr<TcpRelay> self);

  // Wakes both directions and stops the proxy socket (on its strand).
  void Wake() {
    up_.Notify();
    down_.Notify();
    // OnError comes from outside the strand, and an asio socket must not be used from two threads
    // at once, so the close is queued. It also ends a pending connect, read or write.
    asio::post(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->sock_.close(ec);
    });
  }
  // Resets the stack side; with the lock held.
  void AbortLocked() {
    if (pcb_ == nullptr) return;
    struct tcp_pcb* pcb = pcb_;
    // Cleared before the abort, so a second call finds null and returns. keep holds what Detach
    // gives back until tcp_abort is done.
    pcb_ = nullptr;
    auto keep = NetStack::Detach(pcb);
    tcp_abort(pcb);
  }
  void Fail() {
    {
      std::lock_guard lk(NetStack::Get().Mutex());
      AbortLocked();
    }
    Wake();
  }

  Strand strand_;
  tcp::socket sock_;
  WakeSignal up_;
  WakeSignal down_;
  // Guarded by the stack lock.
  struct tcp_pcb* pcb_;
  std::vector<uint8_t> inbound_;
  bool peer_fin_ = false;
  // Strand only.
  bool failed_ = false;
  asio::ip::address dst_ip_;
  uint16_t dst_port_;
  std::shared_ptr<std::atomic<size_t>> active_;
};

awaitable<void> TcpRelay::Run(std::shared_ptr<TcpRelay> self, tcp::endpoint proxy) {
  auto [ec] = co_await self->sock_.async_connect(proxy, use_tuple);
  if (ec) {
    log::Printf("TUN: connect to proxy {} failed: {}", proxy.address().to_string(), ec.message());
    self->Fail();
    co_return;
  }
  auto bound = co_await SocksRequest(self->sock_, kSocksCmdConnect, self->dst_ip_, self->dst_port_);
  if (!bound) {
    log::Printf("TUN: CONNECT {}:{} through proxy failed: {}", self->dst_ip_.to_string(),
                self->dst_port_, bound.error());
    self->Fail();
    co_return;
  }
  ErrorCode ignored;
  self->sock_.set_option(tcp::no_delay(true), ignored);

  // && waits for both directions, so a half-closed connection goes on in the direction that is
  // still open.
  auto both = Upstream(self) && Downstream(self);
  co_await std::move(both);

  {
    std::lock_guard lk(NetStack::Get().Mutex());
    if (self->pcb_ != nullptr) {
      struct tcp_pcb* pcb = self->pcb_;
      self->pcb_ = nullptr;
      auto keep = NetStack::Detach(pcb);
      // tcp_close can fail for lack of memory. The pcb is detached by now and nothing would retry,
      // so it is aborted instead.
      if (self->failed_ || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
  }
  self->sock_.close(ignored);
}

// Stack peer -> proxy. The stack's receive window opens only as data reaches the proxy.
awaitable<void> TcpRelay::Upstream(std::shared_ptr<TcpRelay> self) {
  std::vector<uint8_t> data;
  for (;;) {
    bool fin, gone;
    {
      std::lock_guard lk(NetStack::Get().Mutex());
      // data is empty here, so the swap takes the waiting bytes and leaves an empty buffer. The
      // flags are read under the same lock, so a FIN is seen together with the bytes before it.
      data.swap(self->inbound_);
      self->inbound_.clear();
      fin = self->peer_fin_;
      gone = self->pcb_ == nullptr;
    }
    // Bytes go out before the flags are looked at, so what arrived ahead of a FIN is still
    // delivered. The loop then looks for more.
    if (!data.empty()) {
      auto buf = asio::buffer(data);
      auto [ec, n] = co_await asio::async_write(self->sock_, buf, use_tuple);
      if (ec) {
        self->failed_ = true;
        self->Fail();
        co_return;
      }
      std::lock_guard lk(NetStack::Get().Mutex());
      if (self->pcb_ != nullptr) {
        for (size_t left = data.size(); left > 0;) {
          // tcp_recved takes 16 bits: 100000 bytes are reported as 65535 and then 34465.
          u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
          tcp_recved(self->pcb_, step);
          left -= step;
        }
      }
      data.clear();
      continue;
    }
    if (gone || self->failed_) co_return;
    if (fin) {
      ErrorCode ec;
      // Passes the peer's half-close on to the proxy; Downstream keeps reading the answer.
      self->sock_.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    co_await self->up_.Wait();
  }
}

// Proxy -> stack peer, never more than the connection's send buffer takes.
awaitable<void> TcpRelay::Downstream(std::shared_ptr<TcpRelay> self) {
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    auto rbuf = asio::buffer(buf);
    auto [ec, n] = co_await self->sock_.async_read_some(rbuf, use_tuple);
    if (ec == asio::error::eof) {
      std::lock_guard lk(NetStack::Get().Mutex());
      if (self->pcb_ != nullptr) {
        // Closes only the sending side, so the peer gets a FIN after the queued data and may still
        // send.
        tcp_shutdown(self->pcb_, 0, 1);
      }
      co_return;
    }
    if (ec) {
      if (!self->failed_) {
        std::lock_guard lk(NetStack::Get().Mutex());
        // A closed socket after the stack side went is the normal end; otherwise reset it.
        if (self->pcb_ != nullptr) {
          self->failed_ = true;
          self->AbortLocked();
        }
      }
      self->up_.Notify();
      co_return;
    }
    size_t off = 0;
    while (off < n) {
      size_t wrote = 0;
      bool gone = false;
      {
        std::lock_guard lk(NetStack::Get().Mutex());
        if (self->pcb_ == nullptr) {
          gone = true;
        } else {
          // tcp_write takes a 16-bit length, so a full chunk of 65536 bytes needs at least two
          // writes. With 5000 bytes of send buffer free, only 5000 are offered.
          size_t room = std::min<size_t>({tcp_sndbuf(self->pcb_), n - off, 0xffff});
          if (room > 0 && tcp_sndqueuelen(self->pcb_) < TCP_SND_QUEUELEN) {
            err_t e = tcp_write(self->pcb_, buf.data() + off, static_cast<u16_t>(room),
                                TCP_WRITE_FLAG_COPY);
            if (e == ERR_OK) {
              wrote = room;
            } else if (e != ERR_MEM) {
              self->failed_ = true;
              self->AbortLocked();
              gone = true;
            }
          }
          if (self->pcb_ != nullptr) tcp_output(self->pcb_);
        }
      }
      if (gone) {
        self->up_.Notify();
        co_return;
      }
      off += wrote;
      // Waits only when nothing was taken; after partial progress the rest is tried at once.
      if (wrote == 0) co_await self->down_.Wait();
    }
  }
}

}  // namespace

// The count is shared with the relays, so one that outlives the handler can still lower it.
Socks5TcpHandler::Socks5TcpHandler(Executor ex, tcp::endpoint proxy)
    : ex_(std::move(ex)), proxy_(std::move(proxy)),
      active_(std::make_shared<std::atomic<size_t>>(0)) {}

std::shared_ptr<StackTcpConn> Socks5TcpHandler::Accept(struct tcp_pcb* pcb) {
  auto relay = std::make_shared<TcpRelay>(ex_, pcb, active_);
  relay->Start(proxy_);
  return relay;
}

}  // namespace karvel::arch
