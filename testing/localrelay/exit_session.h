#pragma once
// One exit's session on the local relay: its multiplexed connection, the public ports opened for
// it, its UDP flows and its payments. The relay's tasks run everything here, so Relay::Close
// waits for all of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/conn.h"
#include "relay/mux/session.h"
#include "relay/payment.h"
#include "relay/udp_conn.h"
#include "testing/localrelay/local_relay.h"

namespace karvel::localrelay {

class ExitSession : public std::enable_shared_from_this<ExitSession> {
 public:
  ExitSession(Relay& relay, std::string connID, std::shared_ptr<relay::mux::Session> mux);

  // Serves the session until the multiplexer ends, then closes the public ports and the
  // payment check.
  awaitable<void> Run();
  // Closes the session and its ports at once, waiting for nothing.
  void Kill();
  // Closes the payment check and waits for its claimer's last submission (Run does this as it
  // ends; Relay::Close again, for a Run it cancelled).
  awaitable<void> Finish();

  void SetExitUDP(const udp::endpoint& ep);
  // A data datagram from the exit (it passed the exit's codec).
  awaitable<void> FromExit(relay::ByteSpan datagram);
  SessionRecord Record() const;
  // Run and Finish are over.
  bool Done() const { return done_.load(); }

 private:
  struct Flow {
    uint8_t port = 0;
    udp::endpoint peer;
    std::chrono::steady_clock::time_point lastUsed;
  };

  awaitable<Status> serviceExchange(relay::mux::Stream& first);
  // Opens the public ports for the exit's request; a TCP and UDP port of one index asked for
  // alike share one number.
  Status openPorts(const pb::ServiceMetadata& req);
  awaitable<void> acceptPublic(std::shared_ptr<ExitSession> self, std::size_t index);
  awaitable<void> forward(std::shared_ptr<ExitSession> self, std::shared_ptr<Conn> pub, uint32_t portID);
  awaitable<void> copyFromExit(std::shared_ptr<ExitSession> self, std::shared_ptr<relay::mux::Stream> s,
                               std::shared_ptr<Conn> pub);
  awaitable<void> readPublicUDP(std::shared_ptr<ExitSession> self, std::size_t index);
  awaitable<void> exitStream(std::shared_ptr<ExitSession> self, std::shared_ptr<relay::mux::Stream> s);
  void startPayments();
  // Closes a public connection and lets it go.
  void forget(const std::shared_ptr<Conn>& pub);
  // The flow number of a public sender on a UDP port, made when new; nullopt when closed.
  std::optional<uint16_t> flowFor(uint8_t port, const udp::endpoint& peer);
  void count(bool toExit, uint64_t n);
  relay::SessionTotals totals() const;

  Relay& relay_;
  const std::string connID_;
  std::shared_ptr<relay::mux::Session> mux_;
  std::atomic<uint64_t> toExit_{0}, fromExit_{0};
  std::atomic<uint64_t> datagramsToExit_{0}, datagramsFromExit_{0};
  std::atomic<int> streams_{0};
  std::atomic<bool> paymentStream_{false}, cutOff_{false}, ended_{false}, done_{false};

  mutable std::mutex mu_;  // the fields below
  bool killed_ = false;
  std::vector<std::unique_ptr<TcpListener>> tcp_;
  std::vector<std::shared_ptr<relay::SystemUDPConn>> udp_;
  std::vector<uint32_t> tcpPorts_, udpPorts_;
  std::set<std::shared_ptr<Conn>> pubConns_;
  std::optional<udp::endpoint> exitUDP_;
  std::map<uint16_t, Flow> flows_;
  std::map<std::pair<uint8_t, udp::endpoint>, uint16_t> flowIDs_;
  uint16_t nextFlow_ = 1;
  std::shared_ptr<relay::PaymentChecker> checker_;
  bool checkerClosed_ = false;
};

}  // namespace karvel::localrelay
