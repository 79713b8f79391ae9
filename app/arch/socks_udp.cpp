/*
 * Relays UDP datagrams between the stack and the proxy, with one UdpFlow for each source and
 * destination pair. Receive finds or creates the flow and queues the datagram; the flow's Run sets
 * up the association over a TCP control connection and then runs four coroutines until the first
 * of them ends. Replies go back through NetStack::SendUdp. The flow table lives in Shared under
 * its mutex, while a flow's sockets and times are touched only on its strand, which is why Close
 * posts its work there.
 */
#include "app/arch/socks_udp.h"

#include <array>
#include <string>
#include <vector>

#include "app/arch/socks5_client.h"
#include "base/channel.h"
#include "base/log.h"
#include "base/task.h"

namespace karvel::arch {

namespace {
constexpr size_t kQueueDepth = 256;
// The largest value of UDP's 16-bit length field, so a receive is not cut short.
constexpr size_t kMaxDatagram = 65535;
}  // namespace

// Held by the handler and by each flow, so it outlives the handler while flows wind down. mu
// guards closed, flows and associations; ex, proxy and idle are set before the first flow exists
// and only read afterwards.
struct Socks5UdpHandler::Shared {
  Executor ex;
  tcp::endpoint proxy;
  std::chrono::milliseconds idle;
  std::mutex mu;
  bool closed = false;
  std::map<Key, std::shared_ptr<UdpFlow>> flows;
  size_t associations = 0;
};

class UdpFlow : public std::enable_shared_from_this<UdpFlow> {
 public:
  using Shared = Socks5UdpHandler::Shared;
  using Key = Socks5UdpHandler::Key;

  // Members are built in the order they are declared: s_ must come before strand_, and strand_
  // before the queue and sockets that take it.
  UdpFlow(std::shared_ptr<Shared> s, Key key)
      : s_(std::move(s)),
        key_(std::move(key)),
        strand_(asio::make_strand(s_->ex)),
        queue_(strand_, kQueueDepth),
        ctl_(strand_),
        sock_(strand_) {}

  void Start() { Spawn(strand_, Run(shared_from_this()), "tun-udp"); }
  // Does not wait. Datagrams sent before the association is ready stay in the queue, up to
  // kQueueDepth.
  bool Push(std::string d) { return queue_.TrySend(std::move(d)); }
  // Any thread.
  void Close() {
    queue_.Close();
    asio::post(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->ctl_.close(ec);
      self->sock_.close(ec);
    });
  }

 private:
  static awaitable<void> Run(std::shared_ptr<UdpFlow> self);
  static awaitable<void> Sender(std::shared_ptr<UdpFlow> self);
  static awaitable<void> Receiver(std::shared_ptr<UdpFlow> self);
  static awaitable<void> Control(std::shared_ptr<UdpFlow> self);
  static awaitable<void> Idle(std::shared_ptr<UdpFlow> self);
  void End();

  std::shared_ptr<Shared> s_;
  Key key_;
  Strand strand_;
  Channel<std::string> queue_;
  tcp::socket ctl_;
  udp::socket sock_;
  udp::endpoint relay_;
  // Set when the association is ready and on each well-formed reply. Sending does not move it, so
  // a flow that gets no answers still expires.
  std::chrono::steady_clock::time_point last_heard_;
};

// Runs on the strand at each exit of Run. Closing what is already closed does no harm, so it may
// follow Close.
void UdpFlow::End() {
  {
    std::lock_guard lk(s_->mu);
    auto it = s_->flows.find(key_);
    // After Close has emptied the table the entry may be missing, so only an entry that still
    // points at this flow is erased.
    if (it != s_->flows.end() && it->second.get() == this) s_->flows.erase(it);
  }
  queue_.Close();
  ErrorCode ec;
  ctl_.close(ec);
  sock_.close(ec);
}

awaitable<void> UdpFlow::Run(std::shared_ptr<UdpFlow> self) {
  auto [ec] = co_await self->ctl_.async_connect(self->s_->proxy, use_tuple);
  if (ec) {
    log::Printf("TUN: connect to proxy {} failed: {}", self->s_->proxy.address().to_string(),
                ec.message());
    self->End();
    co_return;
  }
  // The client's own UDP address is not known to the proxy in advance: ask with the zero address.
  asio::ip::address any = self->s_->proxy.address().is_v4()
                              ? asio::ip::address(asio::ip::address_v4::any())
                              : asio::ip::address(asio::ip::address_v6::any());
  auto bound = co_await SocksRequest(self->ctl_, kSocksCmdUdpAssociate, any, 0);
  // A relay given as a domain name is treated as a failure, since an IP address is needed for the
  // endpoint.
  if (!bound || !bound->ip) {
    log::Printf("TUN: UDP ASSOCIATE through proxy failed: {}",
                bound ? Error::New("no relay address") : bound.error());
    self->End();
    co_return;
  }
  asio::ip::address relay_ip = *bound->ip;
  if (relay_ip.is_unspecified()) relay_ip = self->s_->proxy.address();
  self->relay_ = udp::endpoint(relay_ip, bound->port);
  {
    std::lock_guard lk(self->s_->mu);
    ++self->s_->associations;
  }
  self->sock_.open(self->relay_.protocol(), ec);
  // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other addresses
  // are filtered out and a refused send shows up as an error.
  if (!ec) self->sock_.connect(self->relay_, ec);
  if (ec) {
    log::Printf("TUN: UDP socket to proxy relay failed: {}", ec.message());
    self->End();
    co_return;
  }
  // Must be set before Idle starts, which would otherwise count from the clock's epoch.
  self->last_heard_ = std::chrono::steady_clock::now();

  // The flow ends with the first of: its queue closed, the relay socket failing, the control
  // connection ending (which ends the association), or the idle time passing.
  auto all = Sender(self) || Receiver(self) || Control(self) || Idle(self);
  // || cancels the other three as soon as one finishes, so none of them is still using the sockets
  // when End closes them.
  co_await std::move(all);
  self->End();
}

awaitable<void> UdpFlow::Sender(std::shared_ptr<UdpFlow> self) {
  // The destination is part of the key, so one header serves each datagram of the flow.
  const std::string header = SocksUdpHeader(self->key_.second.address(), self->key_.second.port());
  std::string pkt;
  for (;;) {
    auto d = co_await self->queue_.Receive();
    if (!d) co_return;
    pkt.assign(header);
    pkt.append(*d);
    auto buf = asio::buffer(pkt);
    auto [ec, n] = co_await self->sock_.async_send(buf, use_tuple);
    // A refusal reports an earlier datagram that found no listener; the flow stays up for the next
    // one.
    if (ec && ec != asio::error::connection_refused) co_return;
  }
}

awaitable<void> UdpFlow::Receiver(std::shared_ptr<UdpFlow> self) {
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    auto rbuf = asio::buffer(buf);
    auto [ec, n] = co_await self->sock_.async_receive(rbuf, use_tuple);
    if (ec == asio::error::connection_refused) continue;  // an earlier send was not taken
    if (ec) co_return;
    // The length is checked first, because FRAG is the third byte, after the two of RSV.
    if (n < 3 || buf[2] != 0) continue;  // short, or a fragment (not supported)
    auto addr = ParseSocksAddr(std::span<const uint8_t>(buf.data() + 3, n - 3));
    if (!addr) continue;
    self->last_heard_ = std::chrono::steady_clock::now();
    // The reply seems to come from where the datagram went, unless the proxy names an address.
    asio::ip::address from = self->key_.second.address();
    uint16_t from_port = self->key_.second.port();
    // A reply address is used only if it is of the destination's family, since both ends of the
    // packet to the stack must match. A domain name leaves the original destination in place.
    if (addr->ip && addr->ip->is_v4() == from.is_v4()) {
      from = *addr->ip;
      from_port = addr->port;
    }
    // For IPv4 the address part takes 1 + 4 + 2 = 7 bytes, so the payload starts at 10.
    size_t off = 3 + addr->size;
    auto payload = std::span<const uint8_t>(buf.data() + off, n - off);
    auto st = NetStack::Get().SendUdp(payload, from, from_port, self->key_.first.address(),
                                      self->key_.first.port());
    (void)st;  // a datagram the stack cannot send is dropped, as on any network
  }
}

// What the proxy sends here is thrown away; only the end of the connection matters.
awaitable<void> UdpFlow::Control(std::shared_ptr<UdpFlow> self) {
  std::array<uint8_t, 256> buf;
  for (;;) {
    auto rbuf = asio::buffer(buf);
    auto [ec, n] = co_await self->ctl_.async_read_some(rbuf, use_tuple);
    if (ec) co_return;
  }
}

awaitable<void> UdpFlow::Idle(std::shared_ptr<UdpFlow> self) {
  asio::steady_timer timer(self->strand_);
  for (;;) {
    // Worked out anew after each wake, so Receiver need not touch the timer. With 30 s idle and a
    // reply at 20 s, the timer fires at 30 s, finds the deadline at 50 s and sleeps again.
    auto deadline = self->last_heard_ + self->s_->idle;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
  }
}

Socks5UdpHandler::Socks5UdpHandler(Executor ex, tcp::endpoint proxy,
                                   std::chrono::milliseconds idle)
    : s_(std::make_shared<Shared>()) {
  s_->ex = std::move(ex);
  s_->proxy = std::move(proxy);
  s_->idle = idle;
}

// Running flows hold themselves through their coroutines, so dropping the table alone would not
// end them.
Socks5UdpHandler::~Socks5UdpHandler() { Close(); }

void Socks5UdpHandler::Receive(struct pbuf* p, const ip_addr_t& src, uint16_t src_port,
                               const ip_addr_t& dst, uint16_t dst_port) {
  // Copied and freed first, so the pbuf is released on the closed path too.
  std::string data(p->tot_len, '\0');
  pbuf_copy_partial(p, data.data(), p->tot_len, 0);
  pbuf_free(p);
  Key key{udp::endpoint(ToAsioAddress(src), src_port), udp::endpoint(ToAsioAddress(dst), dst_port)};
  std::shared_ptr<UdpFlow> flow;
  bool fresh = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    // Creates an empty slot for a new key, so lookup and insertion are one step under the lock,
    // and only the call that filled the slot starts the flow.
    auto& slot = s_->flows[key];
    if (!slot) {
      slot = std::make_shared<UdpFlow>(s_, key);
      fresh = true;
    }
    flow = slot;
  }
  if (fresh) flow->Start();
  flow->Push(std::move(data));  // a full queue drops the datagram, as a full link would
}

void Socks5UdpHandler::Close() {
  std::map<Key, std::shared_ptr<UdpFlow>> flows;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    // The flows are moved out so that they are closed without holding mu. With closed set under
    // the same lock, Receive cannot add another.
    flows.swap(s_->flows);
  }
  for (auto& [k, f] : flows) f->Close();
}

size_t Socks5UdpHandler::Flows() {
  std::lock_guard lk(s_->mu);
  return s_->flows.size();
}

size_t Socks5UdpHandler::Associations() {
  std::lock_guard lk(s_->mu);
  return s_->associations;
}

}  // namespace karvel::arch
