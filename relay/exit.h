#pragma once
// The reverse relay exit: makes a local service reachable through a paid relay node.
//
// How traffic travels:
//   reverse loop     -> chooses and connects a relay (Common), starts the relay UDP socket's reader,
//                       writer and ping tasks, runs the multiplexer's client side over the relay TCP
//                       connection, exchanges service metadata on the first stream, checks that the
//                       public TCP port leads back, opens the payment stream, then serves.
//   relay streams    -> one task each: StreamMetadata names the service and port; the stream is
//                       joined to a new connection to the local service by two counting pipes.
//   relay datagrams  -> the relay UDP reader puts them on the endpoint's read queue; one dispatcher
//                       per exit passes each payload to the local socket of its flow (4-byte prefix:
//                       flow id, service, port), made on the first datagram of the flow.
//   local answers    -> one reader per flow socket puts the prefix and the answer on the endpoint's
//                       write queue, waiting while it is full; the relay UDP writer sends them.
// Flow sockets are closed when idle, when their lifetime ends, when the table is full and they are
// the least recently used, and when the relay session ends.
// The selling role (an exit that listens itself and sells relay service) is not built.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/asio.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "client/multiclient.h"
#include "client/wallet.h"
#include "relay/common.h"
#include "relay/config.h"
#include "relay/mux/session.h"
#include "relay/payment.h"
#include "relay/udp_conn.h"
#include "relay/wire.h"

namespace karvel::relay {

class VeskExit : public std::enable_shared_from_this<VeskExit> {
 public:
  // How long the reachability test may take, and how long its connection is held.
  static constexpr auto kReachabilityTimeout = std::chrono::seconds(3);
  // A flow socket without a datagram either way for this long is closed.
  static constexpr auto kFlowIdleTimeout = std::chrono::seconds(120);
  // At most this many flow sockets at once; a new flow evicts the least recently used.
  static constexpr std::size_t kMaxFlows = 1024;

  ~VeskExit();
  VeskExit(const VeskExit&) = delete;
  VeskExit& operator=(const VeskExit&) = delete;

  // The reverse loop; returns nothing when the exit is closed or when it ends without reconnect,
  // else "insufficient balance" or the error of taking the first service. It closes the exit
  // whatever it returns.
  awaitable<Status> StartReverse(bool reconnect);
  // Waits for running pipes up to the linger time, then closes everything; once.
  awaitable<void> Close();
  bool IsClosed() const;
  // Closes and forgets every flow socket.
  void CloseUDPConn();

  // The public IP and ports of the current relay (valid after the first connect notification).
  std::string GetReverseIP() const;
  std::vector<uint32_t> GetReverseTCPPorts() const;
  std::vector<uint32_t> GetReverseUDPPorts() const;

  // Signalled after every completed reverse connect.
  relay::OnNodeConnect& GetOnNodeConnect() { return *onNodeConnect_; }
  // The embedded endpoint state (linger, prices, preset relay node, the relay connection).
  Common& Endpoint() { return *common_; }
  const ExitConfiguration& Config() const { return config_; }

  uint64_t BytesEntryToExit() const { return entryToExit_->load(); }
  uint64_t BytesExitToEntry() const { return exitToEntry_->load(); }
  // Flow sockets open now, and how many datagram dispatchers were ever started.
  std::size_t NumFlows() const;
  int DispatchersStarted() const { return dispatchersStarted_.load(); }
  // Tests only: other flow limits.
  void SetFlowLimitsForTest(std::chrono::milliseconds idle, std::size_t maxFlows);
  // Tests only: the payer's poll and thresholds; takes effect when the payer starts (first connect).
  void SetPayerTimingForTest(PayerTiming t) { payerTiming_ = t; }

 private:
  struct Flow {
    std::shared_ptr<SystemUDPConn> conn;
    std::chrono::steady_clock::time_point created;
    std::atomic<int64_t> lastUsed{0};  // steady ticks
    std::atomic<bool> retired{false};  // closed by the exit, not by a failure
    void Touch();
  };
  enum class Outcome { Served, Failed, Closed };

  VeskExit(ExitConfiguration config, std::vector<Service> services, std::shared_ptr<Common> common, Executor ex);
  friend awaitable<Result<std::shared_ptr<VeskExit>>> NewVeskExit(std::vector<Service>,
                                                                  std::shared_ptr<client::Wallet>,
                                                                  std::shared_ptr<client::MultiClient>,
                                                                  const ExitConfiguration*);

  awaitable<Status> reverseLoop(bool reconnect);
  // One relay session: from the UDP tasks to the end of serving.
  awaitable<Outcome> serveRelay(const Service& svc);
  awaitable<void> handleSession(std::shared_ptr<VeskExit> self, std::shared_ptr<mux::Session> sess);
  awaitable<void> streamTask(std::shared_ptr<VeskExit> self, std::shared_ptr<mux::Stream> stream);
  awaitable<void> reachabilityTest(std::shared_ptr<VeskExit> self, std::string addr);
  awaitable<void> readUDP(std::shared_ptr<VeskExit> self);
  awaitable<void> flowReader(std::shared_ptr<VeskExit> self, std::string key, std::shared_ptr<Flow> flow,
                             std::array<uint8_t, 4> prefix, std::size_t bufSize);
  awaitable<void> purgeFlows(std::shared_ptr<VeskExit> self);

  Result<Service> getService(uint32_t index) const;
  // The flow's socket, made on its first datagram (one atomic step per key).
  Result<std::shared_ptr<Flow>> getServiceConn(std::array<uint8_t, 2> connID, uint8_t serviceIndex, uint8_t portIndex);
  // With flowsMu_ held.
  void retireLocked(const std::string& key);

  const ExitConfiguration config_;
  std::vector<Service> services_;
  std::shared_ptr<Common> common_;
  Executor ex_;
  std::unique_ptr<relay::OnNodeConnect> onNodeConnect_;
  std::shared_ptr<std::atomic<uint64_t>> entryToExit_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> exitToEntry_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> entryToExitPaid_{0}, exitToEntryPaid_{0};
  std::atomic<bool> payerStarted_{false}, dispatcherStarted_{false}, purgerStarted_{false};
  PayerTiming payerTiming_{};
  std::atomic<int> dispatchersStarted_{0};
  Context closeCtx_;
  CancelFunc cancelClose_;

  mutable std::mutex mu_;  // the closed flag and the public address of the current relay
  bool closed_ = false;
  std::string reverseIP_;
  std::vector<uint32_t> reverseTCP_, reverseUDP_;

  std::mutex payMu_;  // the current payment stream and receiver
  std::shared_ptr<Conn> paymentStream_;
  std::string paymentReceiver_;

  mutable std::mutex flowsMu_;  // flows_ and the flow limits
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows_;
  std::chrono::milliseconds flowIdle_ = kFlowIdleTimeout;
  std::size_t maxFlows_ = kMaxFlows;

  TaskGroup tasks_;
};

// Services: exactly one (its TCP and UDP ports are the local service's); the configuration is
// merged over the defaults and must have Reverse on. Without a multi-client the endpoint makes one.
awaitable<Result<std::shared_ptr<VeskExit>>> NewVeskExit(std::vector<Service> services,
                                                         std::shared_ptr<client::Wallet> wallet,
                                                         std::shared_ptr<client::MultiClient> multiClient,
                                                         const ExitConfiguration* conf);

}  // namespace karvel::relay
