/*
 * Turns protobuf messages into length-framed stream bodies or prefixed datagrams and back, and
 * parses a few short text forms. On a stream a message goes through EncodeMessage and
 * WriteVarBytes; the reading side takes the prefix, checks it against a limit, reads the body and
 * only then parses it. Datagrams carry no length, as their own end closes the message, and four
 * zero bytes in front mark metadata. Failures are returned as results, except in
 * CreateRawMetadata, where one is fatal. The connect notification keeps its closed flag and its
 * channel in step under one lock.
 */
#include "relay/wire.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "client/rand.h"
#include "relay/util/io.h"

namespace karvel::relay {

const Error& ErrClosed() {
  static const Error e = Error::New("closed");
  return e;
}

Status CheckMsgSize(uint32_t length, uint32_t max) {
  if (length > max) return Fail(Errorf("msg size {} is larger than {} bytes", length, max));
  return {};
}

uint32_t DecodeFrameLength(std::span<const uint8_t, 4> p) {
  // Each byte is widened before the shift, since a promoted signed int would have its sign bit hit
  // by a top byte of 0x80 or more. 01 04 00 00 gives 1 + 4 * 256 = 1025.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void EncodeFrameLength(std::span<uint8_t, 4> out, uint32_t n) {
  out[0] = uint8_t(n);
  out[1] = uint8_t(n >> 8);
  out[2] = uint8_t(n >> 16);
  out[3] = uint8_t(n >> 24);
}

awaitable<Status> WriteVarBytes(Conn& conn, ByteSpan data) {
  // The prefix holds 32 bits; a cut length would leave the reader out of step, so nothing is sent.
  if (data.size() > UINT32_MAX) co_return Fail("data size too large");
  uint8_t prefix[4];
  EncodeFrameLength(prefix, static_cast<uint32_t>(data.size()));
  auto r = co_await conn.Write(asio::buffer(prefix));
  if (!r) co_return Fail(r.error());
  r = co_await conn.Write(asio::buffer(data.data(), data.size()));
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

awaitable<Result<Bytes>> ReadVarBytes(Conn& conn, uint32_t max) {
  uint8_t prefix[4];
  if (auto s = co_await util::ReadFull(conn, prefix); !s) co_return Fail(s.error());
  uint32_t n = DecodeFrameLength(prefix);
  // On failure only the prefix has been taken. The body is still in the stream, so the connection
  // can't go on to another frame.
  if (auto s = CheckMsgSize(n, max); !s) co_return Fail(s.error());
  Bytes body(n);
  if (auto s = co_await util::ReadFull(conn, body); !s) co_return Fail(s.error());
  co_return body;
}

Result<Frame> ParseVarBytes(ByteSpan in, uint32_t max) {
  if (in.empty()) return Fail(ErrEOF());
  if (in.size() < 4) return Fail(util::ErrUnexpectedEOF());
  uint32_t n = DecodeFrameLength(in.first<4>());
  if (auto s = CheckMsgSize(n, max); !s) return Fail(s.error());
  // in.size() is at least 4 here, so the subtraction can't wrap, while 4 + n could in 32 bits.
  if (in.size() - 4 < n) return Fail(util::ErrUnexpectedEOF());
  // body points into in and lives only as long as that buffer. For 02 00 00 00 18 01, n is 2 and
  // consumed is 6, where a next frame would begin.
  return Frame{in.subspan(4, n), 4 + std::size_t(n)};
}

namespace {
const Error& ErrProtoParse() {
  static const Error e = Error::New("proto: cannot parse invalid wire-format data");
  return e;
}

template <typename M>
Result<M> ParseMessage(ByteSpan data) {
  M m;
  // ParseFromArray takes an int, so larger spans are refused before the cast.
  if (data.size() > INT_MAX || !m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(ErrProtoParse());
  }
  return m;
}
}  // namespace

Result<pb::ConnectionMetadata> ParseConnMetadata(ByteSpan data) { return ParseMessage<pb::ConnectionMetadata>(data); }
Result<pb::StreamMetadata> ParseStreamMetadata(ByteSpan data) { return ParseMessage<pb::StreamMetadata>(data); }
Result<pb::ServiceMetadata> ParseServiceMetadata(ByteSpan data) { return ParseMessage<pb::ServiceMetadata>(data); }

Bytes EncodeMessage(const google::protobuf::MessageLite& msg) {
  Bytes out(msg.ByteSizeLong());
  // A message with nothing set encodes to zero bytes, which WriteVarBytes sends as a bare zero
  // length.
  if (!out.empty()) msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

awaitable<Status> writeConnMetadata(Conn& conn, const pb::ConnectionMetadata& md) {
  co_return co_await WriteVarBytes(conn, EncodeMessage(md));
}

awaitable<Result<pb::ConnectionMetadata>> readConnMetadata(Conn& conn) {
  auto b = co_await ReadVarBytes(conn, MaxConnMetadataSize);
  if (!b) co_return Fail(b.error());
  co_return ParseConnMetadata(*b);
}

awaitable<Status> writeStreamMetadata(Conn& conn, const pb::StreamMetadata& md) {
  co_return co_await WriteVarBytes(conn, EncodeMessage(md));
}

awaitable<Result<pb::StreamMetadata>> readStreamMetadata(Conn& conn) {
  auto b = co_await ReadVarBytes(conn, MaxStreamMetadataSize);
  if (!b) co_return Fail(b.error());
  co_return ParseStreamMetadata(*b);
}

Bytes MakeUDPConnMetadata(const pb::ConnectionMetadata& md) {
  // The zero fill is the prefix itself; the message is serialized behind it.
  Bytes out(UDPPrefixSize + md.ByteSizeLong(), 0);
  if (out.size() > UDPPrefixSize) {
    md.SerializeToArray(out.data() + UDPPrefixSize, static_cast<int>(out.size() - UDPPrefixSize));
  }
  return out;
}

Bytes MakePingMsg() {
  pb::ConnectionMetadata md;
  md.set_is_ping(true);
  return MakeUDPConnMetadata(md);
}

bool IsUDPConnMetadata(ByteSpan d) {
  // Four zero bytes alone count as data with an empty payload. A data prefix whose three fields
  // are all 0 looks the same as this one, so with a payload it is classed as metadata.
  return d.size() > UDPPrefixSize && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

Result<pb::ConnectionMetadata> parseUDPConnMetadata(ByteSpan d) {
  // Only the length is checked, not that the prefix is zero; IsUDPConnMetadata decides that.
  // Exactly four bytes give an empty message.
  if (d.size() < UDPPrefixSize) return Fail(Errorf("invalid udp metadata size {}", d.size()));
  return ParseConnMetadata(d.subspan(UDPPrefixSize));
}

void PutDataPrefix(std::span<uint8_t, 4> out, const DataPrefix& p) {
  out[0] = uint8_t(p.conn_id);
  out[1] = uint8_t(p.conn_id >> 8);
  out[2] = p.service_id;
  out[3] = p.port_id;
}

DataPrefix GetDataPrefix(std::span<const uint8_t, 4> in) {
  // The bytes are joined as int and then narrowed: 34 12 gives 0x1234.
  return DataPrefix{static_cast<uint16_t>(in[0] | in[1] << 8), in[2], in[3]};
}

Result<DataDatagram> ParseDataDatagram(ByteSpan d) {
  if (d.size() < UDPPrefixSize) return Fail(Errorf("invalid udp data size {}", d.size()));
  // payload is a view into d, and is empty for a datagram of exactly four bytes.
  return DataDatagram{GetDataPrefix(d.first<4>()), d.subspan(UDPPrefixSize)};
}

std::string CreateRawMetadata(uint32_t serviceID, const std::vector<uint32_t>& serviceTCP,
                              const std::vector<uint32_t>& serviceUDP, const std::string& ip, uint32_t tcpPort,
                              uint32_t udpPort, const std::string& price, const std::string& beneficiaryAddr) {
  pb::ServiceMetadata md;
  md.set_ip(ip);
  md.set_tcp_port(tcpPort);
  md.set_udp_port(udpPort);
  md.set_service_id(serviceID);
  for (auto p : serviceTCP) md.add_service_tcp(p);
  for (auto p : serviceUDP) md.add_service_udp(p);
  md.set_price(price);
  md.set_beneficiary_addr(beneficiaryAddr);
  std::string raw;
  if (!md.SerializeToString(&raw)) log::Fatal("Failed to encode service metadata");
  return Base64Encode(raw);
}

Result<pb::ServiceMetadata> ReadMetadata(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw) return Fail("illegal base64 data");
  // The parsed message owns its fields, so raw may go away on return.
  return ParseServiceMetadata(chain::common::AsBytes(*raw));
}

namespace {
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimWhite(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

Result<Prices> ParsePrice(std::string_view text) {
  // Without a comma this is npos, and substr(0, npos) takes the whole text.
  auto comma = text.find(',');
  auto first = chain::common::StringToFixed64(TrimSpaces(text.substr(0, comma)));
  if (!first) return Fail(first.error());
  Prices p{*first, *first};
  if (comma != std::string_view::npos) {
    auto rest = text.substr(comma + 1);
    // Cutting at the next comma keeps later parts from being parsed: "0.1,0.2,x" succeeds with
    // 0.2.
    auto second = chain::common::StringToFixed64(TrimSpaces(rest.substr(0, rest.find(','))));
    if (!second) return Fail(second.error());
    p.exitToEntry = *second;
  }
  return p;
}

Result<pb::EncryptionAlgo> ParseEncryptionAlgo(std::string_view text) {
  std::string t(TrimWhite(text));
  // The unsigned char parameter matters, because tolower is undefined for negative char values.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "none") return pb::ENCRYPTION_NONE;
  if (t == "xsalsa20-poly1305") return pb::ENCRYPTION_XSALSA20_POLY1305;
  if (t == "aes-gcm") return pb::ENCRYPTION_AES_GCM;
  return Fail(Errorf("unknown encryption algo {}", text));
}

std::string randomIdentifier() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(8, ' ');
  // There are 36^8, about 2.8 trillion, possible results, but nothing here rules out a repeat.
  for (auto& c : id) c = kLetters[client::PseudoRandIndex(kLetters.size())];
  return id;
}

awaitable<bool> OnNodeConnect::Next() {
  auto v = co_await C.Receive();
  co_return v.has_value();
}

void OnNodeConnect::receive() {
  std::shared_ptr<OnNodeConnectFunc> cb;
  {
    // Shared, so several senders can pass at once. close() takes the lock exclusively, so no
    // TrySend can follow C.Close().
    std::shared_lock lk(mu_);
    if (closed_) return;
    if (!Callback) {
      C.TrySend(Signal{});
      return;
    }
    cb = Callback;
  }
  // The copied pointer keeps the callback alive, and with the lock released the callback may
  // itself call close(). A call already past the check can still run after close() returns.
  cb->OnNodeConnect();
}

void OnNodeConnect::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  C.Close();
}

bool OnNodeConnect::IsClosed() const {
  std::shared_lock lk(mu_);
  return closed_;
}

}  // namespace karvel::relay
