#pragma once
// An in-process link that joins two sessions (A dials, B accepts) through any number of carriers,
// with knobs for loss, duplication, reordering, delay, a slow path and failing sends. Random
// choices come from a seeded generator, so a test sees the same faults on every run for the same
// order of packets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "session/pb/packet.pb.h"
#include "session/session.h"

namespace karvel::testlink {

enum class Side { A = 0, B = 1 };

struct LinkOptions {
  int carriers = 1;
  std::optional<zeq::Config> configA;  // none: the defaults
  std::optional<zeq::Config> configB;
  // Faults, as probabilities per packet.
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;    // the packet is held back by reorderDelay, so later ones overtake it
  double failSend = 0;   // the send callback fails with a temporary error
  std::chrono::microseconds delay{0};         // one-way delay of every packet
  std::chrono::microseconds spacing{0};       // least time between two deliveries of one direction
  std::chrono::microseconds reorderDelay{20000};
  // Handshake and close packets are exempt from loss, duplication, reordering and failing sends
  // unless this is set (close packets are never sent again). The filter sees every packet.
  bool faultControlPackets = false;
  // A is given B's carrier identifiers ("b0"...) to pair with its own ("a0"...); otherwise both
  // sides use "c0"... and A pairs by equal names.
  bool distinctIds = false;
  // B accepts as soon as it has taken A's handshake.
  bool autoAccept = true;
  uint64_t seed = 1;
};

struct LinkStats {
  uint64_t sent = 0;        // send callback calls
  uint64_t delivered = 0;   // ReceiveWith calls on the peer
  uint64_t dropped = 0;     // lost, filtered or blackholed
  uint64_t duplicated = 0;
  uint64_t failed = 0;      // send callback errors
  uint64_t dataPackets = 0;
  uint64_t ackPackets = 0;
  uint64_t closePackets = 0;
  uint64_t handshakePackets = 0;
  uint64_t receiveErrors = 0;  // ReceiveWith returned an error
  std::chrono::nanoseconds minWriteTimeout{0};  // the shortest non-zero write timeout asked for
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Decides about one packet sent by `from` on carrier index `carrier`; false drops it.
  using Filter = std::function<bool(Side from, int carrier, const zeq::pb::Packet& packet)>;

  static Result<std::shared_ptr<Link>> Create(Executor ex, LinkOptions opts = {});
  ~Link();

  zeq::SessionPtr A() const { return a_; }
  zeq::SessionPtr B() const { return b_; }
  zeq::SessionPtr Of(Side s) const { return s == Side::A ? a_ : b_; }

  // A dials; B accepts (autoAccept) and the result of both is returned.
  awaitable<Status> Connect(Context ctx = Context::Background());

  // Sends from `from` on the carrier fail with "connection closed" while down.
  void SetCarrierDown(Side from, int carrier, bool down);
  // Everything sent from `from` is dropped silently while set.
  void SetBlackhole(Side from, bool on);
  void SetFilter(Filter f);
  LinkStats Stats(Side from) const;

  // Closes both sessions, waits until they are closed, then stops delivering. Call it before
  // dropping the link: its delivery tasks keep it alive until then.
  awaitable<void> Shutdown();

 private:
  struct Item {
    Side to;
    std::string local;
    std::string remote;
    std::string data;
    std::chrono::steady_clock::time_point at;
  };
  struct Dir {
    std::atomic<uint64_t> sent{0}, delivered{0}, dropped{0}, duplicated{0}, failed{0};
    std::atomic<uint64_t> dataPackets{0}, ackPackets{0}, closePackets{0}, handshakePackets{0}, receiveErrors{0};
    std::atomic<int64_t> minWriteTimeout{0};
    std::atomic<bool> blackhole{false};
    std::vector<std::atomic<bool>> down;
    std::chrono::steady_clock::time_point nextFree{};
    std::unique_ptr<Channel<Item>> queue;
  };

  Link(Executor ex, LinkOptions opts);
  static awaitable<Status> SendFrom(std::weak_ptr<Link> weak, Side from, std::string local, std::string remote,
                                    std::string data, std::chrono::nanoseconds timeout);
  static awaitable<void> Pump(std::shared_ptr<Link> self, Side to);
  static awaitable<void> DeliverLater(std::shared_ptr<Link> self, Item item);
  static awaitable<void> AcceptTask(std::shared_ptr<Link> self);
  void Deliver(const Item& item);
  double Roll();
  static int CarrierIndex(const std::string& id);

  const Executor ex_;
  const LinkOptions opts_;
  zeq::SessionPtr a_, b_;
  Dir dirs_[2];  // by sending side
  std::mutex mu_;  // guards rng_, filter_, nextFree
  std::mt19937_64 rng_;
  Filter filter_;
  std::atomic<bool> acceptStarted_{false};
  std::shared_ptr<Channel<Status>> accepted_;
  TaskGroup tasks_;
};

}  // namespace karvel::testlink
