/*
 * Carries packets between two sessions in one process and injects faults on the way. Each session
 * sends through SendFrom, which counts the packet, decides whether it fails, is lost, doubled or
 * held back, and then delivers it directly or queues it with a delivery time. One Pump per
 * direction empties its queue in order, while DeliverLater carries reordered packets around it.
 * Both end in Deliver, which hands the bytes to the peer and starts B's accept once. Tasks hold
 * the link alive, so Shutdown has to run before it is dropped.
 */
#include "testing/link/link.h"

#include <cstdlib>

#include "session/errors.h"

namespace karvel::testlink {

namespace {
class LinkAddr : public zeq::Addr {
 public:
  explicit LinkAddr(std::string name) : name_(std::move(name)) {}
  std::string Network() const override { return "link"; }
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

const Error& ErrLinkSendFailed() {
  static const Error e = zeq::GenericError("link send failed", false, true);
  return e;
}

Side Other(Side s) { return s == Side::A ? Side::B : Side::A; }
}  // namespace

Result<std::shared_ptr<Link>> Link::Create(Executor ex, LinkOptions opts) {
  if (opts.carriers < 1) return Fail("link needs at least one carrier");
  auto link = std::shared_ptr<Link>(new Link(ex, opts));
  std::vector<std::string> idsA, idsB;
  for (int i = 0; i < opts.carriers; ++i) {
    // With two carriers the names are a0, a1 and b0, b1 when distinct, otherwise c0, c1 on both
    // sides. CarrierIndex relies on the prefix being one character.
    idsA.push_back((opts.distinctIds ? "a" : "c") + std::to_string(i));
    idsB.push_back((opts.distinctIds ? "b" : "c") + std::to_string(i));
  }
  // The sessions keep these callbacks and the link keeps the sessions, so a strong pointer here
  // would be a cycle that is never freed.
  std::weak_ptr<Link> weak = link;
  auto sendFrom = [weak](Side from) {
    return [weak, from](std::string local, std::string remote, std::string data,
                        std::chrono::nanoseconds timeout) -> awaitable<Status> {
      return SendFrom(weak, from, std::move(local), std::move(remote), std::move(data), timeout);
    };
  };
  auto addrA = std::make_shared<LinkAddr>("A");
  auto addrB = std::make_shared<LinkAddr>("B");
  auto a = zeq::NewSession(ex, addrA, addrB, idsA, opts.distinctIds ? idsB : std::vector<std::string>{},
                           sendFrom(Side::A), opts.configA ? &*opts.configA : nullptr);
  if (!a) return Fail(a.error());
  auto b = zeq::NewSession(ex, addrB, addrA, idsB, {}, sendFrom(Side::B), opts.configB ? &*opts.configB : nullptr);
  if (!b) return Fail(b.error());
  link->a_ = *a;
  link->b_ = *b;
  Strand strand = asio::make_strand(ex);
  // Started only after both sessions are stored, because Deliver reads them. An earlier failure
  // return therefore leaves no task holding the link.
  for (Side to : {Side::A, Side::B}) link->tasks_.Spawn(strand, Pump(link, to), "link pump");
  return link;
}

Link::Link(Executor ex, LinkOptions opts) : ex_(ex), opts_(opts), rng_(opts.seed) {
  for (auto& d : dirs_) {
    // Atomics cannot be moved, so the vector is built at its final size and moved in as a whole.
    d.down = std::vector<std::atomic<bool>>(static_cast<size_t>(opts.carriers));
    d.queue = std::make_unique<Channel<Item>>(ex, 1 << 20);
  }
  // One slot is enough: the accept task runs at most once per link and leaves a single result.
  accepted_ = std::make_shared<Channel<Status>>(ex, 1);
}

Link::~Link() {
  for (auto& d : dirs_) d.queue->Close();
  accepted_->Close();
}

int Link::CarrierIndex(const std::string& id) {
  if (id.size() < 2) return -1;
  return std::atoi(id.c_str() + 1);
}

double Link::Roll() {
  std::lock_guard lk(mu_);
  // The value lies in [0, 1) and callers test it with "<", so a probability of 1 always hits and
  // 0.2 hits for 0.19 but not for 0.2.
  return std::uniform_real_distribution<double>(0, 1)(rng_);
}

void Link::SetCarrierDown(Side from, int carrier, bool down) {
  // at() throws std::out_of_range for a carrier the link does not have.
  dirs_[static_cast<int>(from)].down.at(static_cast<size_t>(carrier)).store(down);
}

void Link::SetBlackhole(Side from, bool on) { dirs_[static_cast<int>(from)].blackhole.store(on); }

void Link::SetFilter(Filter f) {
  std::lock_guard lk(mu_);
  filter_ = std::move(f);
}

LinkStats Link::Stats(Side from) const {
  const Dir& d = dirs_[static_cast<int>(from)];
  // Counters are read one after another, so while packets are moving they may not add up; compare
  // them after Shutdown.
  LinkStats s;
  s.sent = d.sent;
  s.delivered = d.delivered;
  s.dropped = d.dropped;
  s.duplicated = d.duplicated;
  s.failed = d.failed;
  s.dataPackets = d.dataPackets;
  s.ackPackets = d.ackPackets;
  s.closePackets = d.closePackets;
  s.handshakePackets = d.handshakePackets;
  s.receiveErrors = d.receiveErrors;
  s.minWriteTimeout = std::chrono::nanoseconds(d.minWriteTimeout.load());
  return s;
}

awaitable<Status> Link::SendFrom(std::weak_ptr<Link> weak, Side from, std::string local, std::string remote,
                                 std::string data, std::chrono::nanoseconds timeout) {
  // Keeps the link alive for the rest of the send. A session that outlives the link gets a
  // closed-connection error.
  auto self = weak.lock();
  if (!self) co_return Fail(zeq::ErrConnClosed());
  Dir& d = self->dirs_[static_cast<int>(from)];
  ++d.sent;
  if (timeout.count() > 0) {
    int64_t t = timeout.count(), cur = d.minWriteTimeout.load();
    // Lowers the minimum without a lock, with 0 meaning none yet. If 50 ms is stored, 20 ms
    // replaces it and 80 ms ends the loop unstored. A failed exchange reloads cur, so the
    // comparison is made again.
    while ((cur == 0 || t < cur) && !d.minWriteTimeout.compare_exchange_weak(cur, t)) {
    }
  }
  const int carrier = CarrierIndex(local);
  // A packet on a down carrier counts as sent and failed only; the per-kind counters below do not
  // see it.
  if (carrier >= 0 && carrier < self->opts_.carriers && d.down[static_cast<size_t>(carrier)].load()) {
    ++d.failed;
    co_return Fail(zeq::ErrConnClosed());
  }
  // Parsed for the counters, the control check and the filter. The original bytes are what gets
  // delivered.
  zeq::pb::Packet p;
  p.ParseFromString(data);
  const bool control = p.handshake() || p.close();
  if (p.handshake()) ++d.handshakePackets;
  if (p.close()) ++d.closePackets;
  // The kinds overlap: a packet with both a sequence number and acknowledgements raises both
  // counters, even if it is lost afterwards.
  if (p.sequence_id() != 0) ++d.dataPackets;
  if (p.ack_start_seq_size() > 0 || p.ack_seq_count_size() > 0) ++d.ackPackets;

  const bool faults = !control || self->opts_.faultControlPackets;
  // A knob at 0 draws no random number. The draws come in the order failSend, loss, duplicate,
  // reorder, so changing that order changes which packets a given seed hits.
  if (faults && self->opts_.failSend > 0 && self->Roll() < self->opts_.failSend) {
    ++d.failed;
    co_return Fail(ErrLinkSendFailed());
  }
  Filter filter;
  {
    std::lock_guard lk(self->mu_);
    // Copied so that it runs without the mutex. Roll takes the same mutex in the condition below,
    // and a filter may itself call SetFilter.
    filter = self->filter_;
  }
  if (d.blackhole.load() || (filter && !filter(from, carrier, p)) ||
      (faults && self->opts_.loss > 0 && self->Roll() < self->opts_.loss)) {
    ++d.dropped;
    // Success is reported although the packet is gone, so the sender can notice the loss only by a
    // missing answer.
    co_return Status{};
  }
  int copies = 1;
  if (faults && self->opts_.duplicate > 0 && self->Roll() < self->opts_.duplicate) {
    ++d.duplicated;
    copies = 2;
  }
  const bool reorder = faults && self->opts_.reorder > 0 && self->Roll() < self->opts_.reorder;
  // Seen from the receiving side, the identifiers swap.
  Item item{Other(from), std::move(remote), std::move(local), std::move(data), {}};
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < copies; ++i) {
    Item it = i + 1 < copies ? item : std::move(item);  // the last copy takes the bytes
    // Only the first copy is held back. If the packet was also duplicated, the second copy takes
    // the normal way and the first arrives later as a late duplicate.
    if (reorder && i == 0) {
      it.at = now + self->opts_.delay + self->opts_.reorderDelay;
      // Goes around the queue, because Pump waits for the item at the head and would hold up
      // everything behind this one.
      self->tasks_.Spawn(self->ex_, DeliverLater(self, std::move(it)), "link delayed delivery");
      continue;
    }
    // With neither delay nor spacing the peer receives the packet inside the sender's own send
    // call, and the queue stays unused.
    if (self->opts_.delay.count() == 0 && self->opts_.spacing.count() == 0) {
      self->Deliver(it);
      continue;
    }
    {
      std::lock_guard lk(self->mu_);
      // With a 10 ms delay and 4 ms spacing, two packets sent at 0 are due at 10 and 14 ms, and
      // one sent at 20 ms is due at 30, since the path has been free since 18.
      auto at = std::max(now + self->opts_.delay, d.nextFree);
      d.nextFree = at + self->opts_.spacing;
      it.at = at;
    }
    if (!d.queue->TrySend(std::move(it))) ++d.dropped;
  }
  co_return Status{};
}

void Link::Deliver(const Item& item) {
  auto target = Of(item.to);
  // Counters belong to the sending side, so a delivery to B is counted under A.
  Dir& from = dirs_[static_cast<int>(Other(item.to))];
  ++from.delivered;
  if (auto st = target->ReceiveWith(item.local, item.remote, item.data); !st) ++from.receiveErrors;
  // Deliveries can run at the same time, and the exchange lets just one of them start the accept.
  // It comes last in the condition so the flag is not used up before B is established.
  if (item.to == Side::B && opts_.autoAccept && target->IsEstablished() && !acceptStarted_.exchange(true)) {
    tasks_.Spawn(ex_, AcceptTask(shared_from_this()), "link accept");
  }
}

awaitable<void> Link::Pump(std::shared_ptr<Link> self, Side to) {
  // Items of one direction are queued by the sender side, in delivery-time order.
  Dir& d = self->dirs_[static_cast<int>(Other(to))];
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    auto item = co_await d.queue->Receive();
    if (!item) co_return;
    // Items already due are delivered without touching the timer, so a backlog drains at once.
    if (item->at > std::chrono::steady_clock::now()) {
      timer.expires_at(item->at);
      co_await timer.async_wait(use_tuple);
    }
    self->Deliver(*item);
  }
}

awaitable<void> Link::DeliverLater(std::shared_ptr<Link> self, Item item) {
  asio::steady_timer timer(co_await asio::this_coro::executor, item.at);
  co_await timer.async_wait(use_tuple);
  self->Deliver(item);
}

awaitable<void> Link::AcceptTask(std::shared_ptr<Link> self) {
  auto b = self->b_;
  Status st = co_await b->Accept();
  // Failures are passed on as well as success, so Connect can return B's error.
  self->accepted_->TrySend(st);
}

awaitable<Status> Link::Connect(Context ctx) {
  auto self = shared_from_this();
  auto a = a_;
  Status st = co_await a->Dial(ctx);
  if (!st) co_return st;
  // Without autoAccept only the dial is covered, and the caller has to accept on B.
  if (!opts_.autoAccept) co_return Status{};
  auto ch = accepted_;
  // Takes the single accept result out of the channel, so Connect is meant to be called once per
  // link.
  auto acc = co_await ch->Receive();
  if (!acc) co_return Fail("link closed before B accepted");
  co_return *acc;
}

awaitable<void> Link::Shutdown() {
  auto self = shared_from_this();
  auto a = a_;
  auto b = b_;
  a->Close();
  b->Close();
  // The pumps still run during these waits, so packets the sessions exchange while closing can get
  // across. Closing the queues then ends the pumps, and cancelling the group deals with delayed
  // deliveries. The tests call this twice on one link, so repeating it has to keep working.
  co_await a->WaitClosed();
  co_await b->WaitClosed();
  for (auto& d : dirs_) d.queue->Close();
  co_await tasks_.CancelAndWait();
}

}  // namespace karvel::testlink
