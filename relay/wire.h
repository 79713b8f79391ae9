#pragma once
// What a relay exit and a relay node exchange: length-framed messages on stream connections, the
// three UDP datagram kinds, the Base64 service-metadata text, and the small parsers of the relay
// marketplace. Every parser of outside bytes is a plain function over a byte span, and every
// length from the wire is checked against its limit before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/channel.h"
#include "base/conn.h"
#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/fixed64.h"
#include "relay/pb/vesk.pb.h"

namespace karvel::relay {

using Bytes = chain::common::Bytes;
using ByteSpan = chain::common::ByteSpan;
using Fixed64 = chain::common::Fixed64;

// "closed": relay selection after the exit closed, deadline setters of a closed encrypting socket.
const Error& ErrClosed();

// Limits of the framed messages.
inline constexpr uint32_t MaxConnMetadataSize = 1024;
inline constexpr uint32_t MaxStreamMetadataSize = 1024;
inline constexpr uint32_t MaxServiceMetadataSize = 4096;
inline constexpr uint32_t MaxPaymentMsgSize = 4096;

// Largest datagram between exit and relay.
inline constexpr std::size_t MaxUDPBufferSize = 65527;
// Control, ping and data datagrams all start with four bytes.
inline constexpr std::size_t UDPPrefixSize = 4;

// ---- framing: 4-byte little-endian length, then the body ----

// Fails with "msg size %d is larger than %d bytes" when length is above max.
Status CheckMsgSize(uint32_t length, uint32_t max);
// The length of a 4-byte prefix.
uint32_t DecodeFrameLength(std::span<const uint8_t, 4> prefix);
void EncodeFrameLength(std::span<uint8_t, 4> out, uint32_t length);

// Writes the length and then the body, as two writes; returns the first write error.
awaitable<Status> WriteVarBytes(Conn& conn, ByteSpan data);
// Reads one framed body of at most max bytes; the length is checked before the body is read.
awaitable<Result<Bytes>> ReadVarBytes(Conn& conn, uint32_t max);

// One framed message at the start of in: the body and the bytes taken in all. Input that ends
// inside the frame fails with "unexpected EOF" (none at all: "EOF").
struct Frame {
  ByteSpan body;
  std::size_t consumed = 0;
};
Result<Frame> ParseVarBytes(ByteSpan in, uint32_t max);

// The message bytes, or "proto: cannot parse invalid wire-format data".
Result<pb::ConnectionMetadata> ParseConnMetadata(ByteSpan data);
Result<pb::StreamMetadata> ParseStreamMetadata(ByteSpan data);
Result<pb::ServiceMetadata> ParseServiceMetadata(ByteSpan data);
Bytes EncodeMessage(const google::protobuf::MessageLite& msg);

awaitable<Status> writeConnMetadata(Conn& conn, const pb::ConnectionMetadata& md);
awaitable<Result<pb::ConnectionMetadata>> readConnMetadata(Conn& conn);
awaitable<Status> writeStreamMetadata(Conn& conn, const pb::StreamMetadata& md);
awaitable<Result<pb::StreamMetadata>> readStreamMetadata(Conn& conn);

// ---- UDP datagrams ----

// Four zero bytes and the encoded metadata: a control datagram, or a ping when only is_ping is set.
Bytes MakeUDPConnMetadata(const pb::ConnectionMetadata& md);
// The bytes 00 00 00 00 30 01.
Bytes MakePingMsg();
// What an accepting side takes for a control datagram: four zero bytes and more behind them.
bool IsUDPConnMetadata(ByteSpan datagram);
// Decodes the metadata behind the 4-byte prefix of a datagram; fails with "invalid udp metadata
// size %d" for a datagram shorter than the prefix.
Result<pb::ConnectionMetadata> parseUDPConnMetadata(ByteSpan datagram);

// The prefix of a data datagram: the relay's flow number (16 bits, little-endian), the service
// index and the port index within the service's UDP ports.
struct DataPrefix {
  uint16_t conn_id = 0;
  uint8_t service_id = 0;
  uint8_t port_id = 0;
  friend bool operator==(const DataPrefix&, const DataPrefix&) = default;
};
void PutDataPrefix(std::span<uint8_t, 4> out, const DataPrefix& p);
DataPrefix GetDataPrefix(std::span<const uint8_t, 4> in);
// The prefix and the payload behind it; fails with "invalid udp data size %d" below 4 bytes.
struct DataDatagram {
  DataPrefix prefix;
  ByteSpan payload;
};
Result<DataDatagram> ParseDataDatagram(ByteSpan datagram);

// ---- service metadata text ----

// The Base64 text of an encoded ServiceMetadata. An encoding failure ends the process.
std::string CreateRawMetadata(uint32_t serviceID, const std::vector<uint32_t>& serviceTCP,
                              const std::vector<uint32_t>& serviceUDP, const std::string& ip, uint32_t tcpPort,
                              uint32_t udpPort, const std::string& price, const std::string& beneficiaryAddr);
// Base64-decodes and decodes: "illegal base64 data" or the decoding error.
Result<pb::ServiceMetadata> ReadMetadata(std::string_view text);

// ---- small parsers ----

// One amount or two separated by a comma (each trimmed of spaces), per MiB: the entry-to-exit and
// exit-to-entry prices; one amount sets both, parts after the second are ignored.
struct Prices {
  Fixed64 entryToExit;
  Fixed64 exitToEntry;
};
Result<Prices> ParsePrice(std::string_view text);

// "none", "xsalsa20-poly1305", "aes-gcm" in any case and with white space around; else
// "unknown encryption algo %v" naming the text as given.
Result<pb::EncryptionAlgo> ParseEncryptionAlgo(std::string_view text);

// 8 characters of [a-z0-9] from the process-wide pseudo-random generator.
std::string randomIdentifier();

// ---- connect notification ----

class OnNodeConnectFunc {
 public:
  virtual ~OnNodeConnectFunc() = default;
  virtual void OnNodeConnect() = 0;
};

// Signals without waiting; a signal that finds the channel full, or comes after close, is
// dropped. With a callback the callback runs instead, outside the lock.
class OnNodeConnect {
 public:
  struct Signal {};
  explicit OnNodeConnect(Executor ex, std::shared_ptr<OnNodeConnectFunc> callback = nullptr)
      : C(ex, 1), Callback(std::move(callback)) {}

  // One signal, or at once after close (false).
  awaitable<bool> Next();
  void receive();
  void close();
  bool IsClosed() const;

  Channel<Signal> C;
  std::shared_ptr<OnNodeConnectFunc> Callback;

 private:
  mutable std::shared_mutex mu_;
  bool closed_ = false;
};

}  // namespace karvel::relay
