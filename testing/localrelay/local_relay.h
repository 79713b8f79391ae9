#pragma once
// A relay node on loopback for tests and for the local network program. It listens on TCP and
// UDP, advertises itself on a local ledger by subscribing to the relay topic with its service
// metadata, answers the relay handshake in the accepting role (TCP, then the UDP control
// datagram), answers measurement connections with the bytes asked for, and can be told to
// misbehave (slow answers, another key, refused or cut connections).
//
// It does not yet open public ports, carry multiplexed sessions or take payments: a connection
// that is not a measurement is held open after its handshake until the exit ends it, and the
// datagrams that pass the UDP codec are counted and dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/asio.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "chain/vault/account.h"
#include "relay/common.h"
#include "testing/localnet/ledger.h"

namespace karvel::localrelay {

// What the relay does wrong. Read when a TCP connection is accepted, so a change applies to the
// connections that arrive after it.
struct RelayFaults {
  // Wait this long after accepting before the handshake starts.
  std::chrono::milliseconds acceptDelay{0};
  // Answer the handshake with the public key of another account.
  bool wrongKey = false;
  // Close every connection as soon as it is accepted, without a byte.
  bool refuse = false;
  // Above 0: close a connection once this many bytes have crossed it, counting both directions;
  // a read or write that would pass the count is cut at it.
  int64_t closeAfterBytes = 0;
  // Pause this long before each write of a measurement answer: a slower download.
  std::chrono::milliseconds measurementWriteDelay{0};
};

struct RelayOptions {
  std::string host = "127.0.0.1";  // listened on and advertised
  uint16_t tcpPort = 0;            // 0: any free port
  uint16_t udpPort = 0;
  std::string subscriptionPrefix = "vesk_v1.";
  std::string serviceName = "reverse";
  // Overlay address: identifier, a dot and the public key hex; without identifier the key alone.
  std::string identifier{};
  // Advertised as given (one or two amounts per MiB); not checked, so a test can advertise junk.
  std::string price = "0";
  std::string beneficiaryAddr{};
  // Blocks from the ledger's current height until the subscription expires.
  uint32_t subscriptionDuration = 1000000;
  // 32-byte seed of the relay's account; empty: a new random account.
  chain::common::Bytes seed{};
  // Largest measurement answer, and how long sending one may take.
  uint32_t maxMeasurementBytes = 64u << 20;
  std::chrono::milliseconds measurementTimeout{60000};
  RelayFaults faults{};
};

struct RelayStats {
  int accepted = 0;           // TCP connections accepted
  int refused = 0;            // closed at once by the refuse fault
  int handshakes = 0;         // TCP handshakes completed
  int handshakeFailures = 0;  // TCP handshakes that failed
  int measurements = 0;       // measurement answers sent in full
  uint64_t udpDatagrams = 0;  // datagrams that passed a UDP codec
};

// The sending half of a bandwidth measurement: n bytes of fresh secure random data in writes of
// at most 1024 bytes. Ends with an error when ctx ends or, when timeout is above 0, when the
// whole send takes longer ("i/o timeout").
awaitable<Status> BandwidthMeasurementServerContext(Context ctx, Conn& conn, uint32_t n,
                                                    std::chrono::milliseconds timeout);

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Listens, subscribes on the ledger and starts serving.
  static Result<std::shared_ptr<Relay>> Start(Executor ex, std::shared_ptr<localnet::Ledger> ledger,
                                               RelayOptions opts = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The overlay address under which the relay subscribed.
  const std::string& Address() const { return address_; }
  // Subscription prefix and service name.
  std::string Topic() const { return opts_.subscriptionPrefix + opts_.serviceName; }
  // The Base64 service-metadata text of the subscription.
  const std::string& Metadata() const { return metadata_; }
  const relay::Key32& PublicKey() const { return common_->PublicKey(); }
  const std::string& Host() const { return opts_.host; }
  uint16_t TCPPort() const { return tcpPort_; }
  uint16_t UDPPort() const { return udpPort_; }
  std::string TCPAddr() const { return JoinHostPort(opts_.host, tcpPort_); }
  std::string UDPAddr() const { return JoinHostPort(opts_.host, udpPort_); }
  const std::string& Price() const { return opts_.price; }

  void SetFaults(RelayFaults f);
  RelayFaults Faults() const;
  RelayStats Stats() const;
  // The handshake state of the accepting role (connection keys, per-connection UDP byte counts).
  relay::Common& Endpoint() { return *common_; }

  // Stops listening, closes every connection and waits for the relay's tasks. The subscription
  // stays on the ledger until it expires, as a vanished relay's would.
  awaitable<void> Close();

 private:
  Relay(Executor ex, std::shared_ptr<localnet::Ledger> ledger, RelayOptions opts, chain::vault::Account account,
        chain::vault::Account decoy);
  awaitable<void> acceptLoop(std::shared_ptr<Relay> self);
  awaitable<void> serve(std::shared_ptr<Relay> self, std::shared_ptr<Conn> conn);
  awaitable<void> drainUDP(std::shared_ptr<Relay> self);
  bool track(const std::shared_ptr<Conn>& c);
  void untrack(const std::shared_ptr<Conn>& c);

  Executor ex_;
  std::shared_ptr<localnet::Ledger> ledger_;
  RelayOptions opts_;
  std::unique_ptr<relay::Common> common_;
  std::unique_ptr<relay::Common> decoy_;  // answers with the wrong key
  std::string address_, metadata_;
  uint16_t tcpPort_ = 0, udpPort_ = 0;
  std::unique_ptr<TcpListener> listener_;
  std::shared_ptr<relay::EncryptUDPConn> udp_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;  // faults_, stats_, conns_, closed_
  RelayFaults faults_;
  RelayStats stats_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool closed_ = false;
  TaskGroup tasks_;
};

}  // namespace karvel::localrelay
