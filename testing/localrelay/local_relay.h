#pragma once
// A relay node on loopback for tests and for the local network program. It listens on TCP and
// UDP, advertises itself on a local ledger by subscribing to the relay topic with its service
// metadata, answers the relay handshake in the accepting role (TCP, then the UDP control
// datagram), answers measurement connections with the bytes asked for, and can be told to
// misbehave (slow answers, another key, refused or cut connections, killed mid-transfer).
//
// Every other connection carries one exit's session, the relay being the multiplexer's server
// side:
//   exit's first stream   -> the service exchange: the relay opens public TCP and UDP ports on
//                            its host (a TCP and a UDP port of the same index share one number
//                            when the exit asked for them alike) and answers with their numbers.
//   public TCP connection -> a new stream to the exit starting with StreamMetadata {service 0,
//                            port index}; the bytes are copied both ways (the exit's own
//                            reachability test arrives this way too).
//   public UDP datagram   -> the exit's relay UDP address, behind a 4-byte prefix naming the flow
//                            (a number per public sender and port, never 0); the exit's answers
//                            go back to the flow's sender.
//   exit's payment stream -> each payment goes to a TrickletClaimer against the ledger (through
//                            the seeds given); a PaymentChecker cuts off an exit whose payments
//                            fall behind the bytes carried at the relay's prices.
// The relay's one UDP socket serves every exit: a datagram's sender names its exit through the
// control datagram that announced it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <map>

#include "base/asio.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "chain/vault/account.h"
#include "client/wallet.h"
#include "relay/common.h"
#include "relay/mux/session.h"
#include "relay/payment.h"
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
  // Above 0: once this many bytes have been carried for exits (all sessions, both ways, stream
  // data and datagrams), the relay kills itself as Kill does. Applies from when it is set.
  int64_t killAfterBytes = 0;
};

// How the relay takes payments.
struct PaymentOptions {
  // Close the session of an exit whose payments fall behind (the knob that cuts off non-payers).
  bool cutOff = true;
  relay::PaymentCheckTiming timing{};
  int32_t claimIntervalMs = 3600000;  // how long a held payment may wait before it is submitted
  int32_t claimLingerMs = 10000;      // how long the last submission is retried after a session
  std::string minFlushAmount = "0";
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
  // Seed RPC addresses of the ledger that the relay's claimer asks. Empty: payments are read and
  // dropped, nothing is claimed or checked.
  std::vector<std::string> seedRPCServerAddr{};
  PaymentOptions payments{};
  // UDP flows of one exit: at most this many; one silent this long is forgotten when room is needed.
  std::size_t maxUDPFlows = 1024;
  std::chrono::milliseconds udpFlowIdle{120000};
  RelayFaults faults{};
};

struct RelayStats {
  int accepted = 0;           // TCP connections accepted
  int refused = 0;            // closed at once by the refuse fault
  int handshakes = 0;         // TCP handshakes completed
  int handshakeFailures = 0;  // TCP handshakes that failed
  int measurements = 0;       // measurement answers sent in full
  uint64_t udpDatagrams = 0;  // data datagrams that passed a UDP codec
  int sessions = 0;           // exit sessions started (service exchange answered)
};

// What the relay knows of one exit's session, live or ended.
struct SessionRecord {
  std::string connID;               // the exit's public key followed by the nonce
  std::vector<uint32_t> tcpPorts;   // public ports, in the order of the exit's request
  std::vector<uint32_t> udpPorts;
  uint64_t bytesEntryToExit = 0;    // to the exit: stream data and datagrams (prefix included)
  uint64_t bytesExitToEntry = 0;    // from the exit, counted alike
  relay::Fixed64 cost;              // those bytes at the relay's prices
  relay::Fixed64 claimed;           // the claimed total of the exit's payments
  int streams = 0;                  // streams opened for public TCP connections
  uint64_t datagramsToExit = 0;
  uint64_t datagramsFromExit = 0;
  bool paymentStream = false;       // the exit opened its payment stream
  bool cutOff = false;              // closed for not paying
  bool ended = false;
};

class ExitSession;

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
  // The handshake state of the accepting role (connection keys).
  relay::Common& Endpoint() { return *common_; }
  // Bytes of the data datagrams that the exit of a connection sent (prefix included).
  uint64_t UDPBytesFromExit(const std::string& connID) const;
  // Every exit session so far, in the order they started.
  std::vector<SessionRecord> Sessions() const;

  // Kills the relay at once: listeners, connections (reset), public ports and UDP socket closed,
  // nothing waited for. Close still has to run.
  void Kill();
  // Stops listening, closes every connection and waits for the relay's tasks. The subscription
  // stays on the ledger until it expires, as a vanished relay's would.
  awaitable<void> Close();

 private:
  Relay(Executor ex, std::shared_ptr<localnet::Ledger> ledger, RelayOptions opts, chain::vault::Account account,
        chain::vault::Account decoy);
  awaitable<void> acceptLoop(std::shared_ptr<Relay> self);
  awaitable<void> serve(std::shared_ptr<Relay> self, std::shared_ptr<Conn> conn);
  awaitable<void> readUDP(std::shared_ptr<Relay> self);
  awaitable<void> runSession(std::shared_ptr<Conn> conn, relay::Common::Wrapped w);
  // A control datagram: installs the sender's codec once its TCP handshake has stored the key.
  void handleControl(const udp::endpoint& sender, const pb::ConnectionMetadata& md);
  // After a handshake: the controls that came before its key.
  void bindParked(const std::string& connID);
  void bindUDP(const std::string& connID, const udp::endpoint& sender, pb::EncryptionAlgo algo);
  // Bytes carried for exits; fires the kill knob.
  void carried(uint64_t n);
  bool track(const std::shared_ptr<Conn>& c);
  void untrack(const std::shared_ptr<Conn>& c);
  friend class ExitSession;

  Executor ex_;
  std::shared_ptr<localnet::Ledger> ledger_;
  RelayOptions opts_;
  std::unique_ptr<relay::Common> common_;
  std::unique_ptr<relay::Common> decoy_;  // answers with the wrong key
  std::string address_, metadata_;
  uint16_t tcpPort_ = 0, udpPort_ = 0;
  std::unique_ptr<TcpListener> listener_;
  std::shared_ptr<relay::EncryptUDPConn> udp_;
  std::shared_ptr<client::Wallet> wallet_;  // claims payments; none without seeds
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;  // faults_, stats_, conns_, closed_
  RelayFaults faults_;
  RelayStats stats_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool closed_ = false;
  bool waited_ = false;
  std::atomic<int64_t> killAfter_{0};
  std::atomic<uint64_t> carried_{0};
  // UDP peers: the exit behind each sender, and the senders that announced a connection whose
  // handshake had not finished yet (bounded, expiring).
  struct ParkedControl {
    udp::endpoint sender;
    pb::EncryptionAlgo algo;
    std::chrono::steady_clock::time_point expires;
  };
  std::map<udp::endpoint, std::string> udpConnIDs_;
  std::map<std::string, udp::endpoint> udpPeers_;
  std::map<std::string, std::vector<ParkedControl>> parked_;
  std::map<std::string, uint64_t> udpBytesFromExit_;
  std::map<std::string, std::shared_ptr<ExitSession>> live_;
  std::vector<std::shared_ptr<ExitSession>> sessions_;  // all, in start order
  TaskGroup tasks_;
};

}  // namespace karvel::localrelay
