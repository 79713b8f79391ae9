/*
 * Runs WebSocket relay nodes inside the process, with faults that can be switched on per
 * destination. The nodes share one Overlay, whose mutex guards the address registry, held
 * messages, receipts and counters. A node accepts sockets and gives each Conn its own strand; a
 * setClient text registers an address, and later binary frames go through StartCheck, Check and
 * Finish into Route. Route applies faults, and Deliver posts to the receiver's strand or holds the
 * message until that address registers. Conn state may be touched only on its strand, and the
 * overlay lock must be released before calling Route or Deliver.
 */
#include "testing/localnode/local_node.h"

#include <sodium.h>
#include <zlib.h>

#include <atomic>
#include <deque>
#include <future>
#include <set>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "chain/pb/clientmessage.pb.h"

namespace karvel::localnode {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

constexpr int32_t kErrWrongNode = 48001;
constexpr int32_t kErrVerifySignature = 42003;
// Used twice: as the largest WebSocket message a connection reads, and as the largest size a
// compressed body may inflate to, so a small frame cannot expand without bound.
constexpr size_t kMaxFrame = 64 * 1024 * 1024;

// Returns n raw bytes, not printable text, so a value that goes into JSON has to pass through
// HexEncode first.
std::string RandomString(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

// Appends v as four bytes, lowest byte first, whatever the machine's byte order: 0x01020304
// becomes 04 03 02 01. These bytes are hashed for signatures, so the order must match what the
// signer used.
void PutUint32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Appends a length prefix and then the bytes. A length below 0xfd takes one byte; longer ones take
// a marker and 2, 4 or 8 length bytes, lowest first. So 32 bytes get the prefix 20, and 300 bytes
// (0x012c) get fd 2c 01.
void PutVarBytes(std::string& out, const std::string& b) {
  uint64_t n = b.size();
  if (n < 0xfd) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xfd));
    for (int i = 0; i < 2; i++) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  } else if (n <= 0xffffffffULL) {
    out.push_back(static_cast<char>(0xfe));
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  } else {
    out.push_back(static_cast<char>(0xff));
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  out += b;
}

// Inflates a complete zlib stream, or returns nullopt when it is corrupt, cut short or grows past
// kMaxFrame. Output is collected in 64 KiB pieces, and only reaching the end of the stream counts
// as success; input left after that end is ignored.
std::optional<std::string> Inflate(const std::string& in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (out.size() > kMaxFrame) {
      rc = Z_DATA_ERROR;
      break;
    }
    // Input used up while output space remains means zlib has nothing more to give. With the
    // output buffer full instead, data may still be pending inside zlib, so the loop must go round
    // again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // truncated stream
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string JsonText(const json& j) { return j.dump(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Signing helpers

namespace sig {

// Builds the bytes that a sender's signature covers for one destination. The field order and
// encodings are part of what is signed, so a change here makes every existing signer fail. With
// 32-byte hashes, ids and keys the result is 4 + 4 + 5 * 33 = 173 bytes.
std::string SigChainMetadata(uint32_t nonce, uint32_t dataSize, const std::string& blockHash,
                             const std::string& srcId, const std::string& srcPubkey,
                             const std::string& destId, const std::string& destPubkey) {
  std::string out;
  PutUint32(out, nonce);
  PutUint32(out, dataSize);
  PutVarBytes(out, blockHash);
  PutVarBytes(out, srcId);
  PutVarBytes(out, srcPubkey);
  PutVarBytes(out, destId);
  PutVarBytes(out, destPubkey);
  return out;
}

// Encodes the part of the signed data that names the next hop's key. Check appends it to the
// metadata hash and hashes again, which ties a signature to the node it was made for.
std::string ElemUnsigned(const std::string& nextPubkey) {
  std::string out;
  PutVarBytes(out, "");
  PutVarBytes(out, nextPubkey);
  out.push_back('\0');
  return out;
}

std::string Sha256(const std::string& data) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

bool Verify(const std::string& pubkey, const std::string& message, const std::string& signature) {
  // libsodium reads fixed lengths through these raw pointers, so the sizes must be checked first
  // or a short key or signature would be read past its end.
  if (pubkey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(pubkey.data())) == 0;
}

// Takes the key from the text after the last dot, or from the whole address when there is no dot:
// "a.b.<64 hex digits>" yields the 32 bytes of the digits. Any other length gives nullopt, which
// callers treat as an address without a key.
std::optional<std::string> AddrPubkey(const std::string& addr) {
  auto dot = addr.rfind('.');
  std::string hex = dot == std::string::npos ? addr : addr.substr(dot + 1);
  if (hex.size() != 64) return std::nullopt;
  return HexDecode(hex);
}

}  // namespace sig

// ---------------------------------------------------------------------------------------------
// NodeInfo

json NodeInfo::ToJson() const {
  return json{{"addr", addr}, {"rpcAddr", rpcAddr}, {"pubkey", pubkey}, {"id", id}};
}

// Rejects only a value that is not an object. A missing or non-string field becomes an empty
// string, so callers must check for themselves the fields they need.
std::optional<NodeInfo> NodeInfo::FromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  NodeInfo n;
  auto get = [&j](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  n.addr = get("addr");
  n.rpcAddr = get("rpcAddr");
  n.pubkey = get("pubkey");
  n.id = get("id");
  return n;
}

// ---------------------------------------------------------------------------------------------
// Connections

struct Conn;

struct Node::Impl : std::enable_shared_from_this<Node::Impl> {
  Impl(Strand s, std::shared_ptr<Overlay> ov) : strand(s), acceptor(s), overlay(std::move(ov)) {}

  Strand strand;
  tcp::acceptor acceptor;
  std::shared_ptr<Overlay> overlay;
  NodeOptions opts;
  std::string pubkey;  // raw
  std::string id;      // raw

  mutable std::mutex mu;  // guards the knobs and the info below
  std::string addr;
  std::string rpcAddr;
  // While set, each setClient is answered with this node's details instead of being registered.
  std::optional<NodeInfo> redirect;
  int32_t refuseCode = 0;
  bool sendChallenge = true;
  // Atomic rather than guarded by mu, because every read loop polls it between reads.
  std::atomic<bool> withholdPongs{false};
  std::atomic<bool> closed{false};
  std::atomic<int> open{0};

  std::mutex connsMu;  // guards conns
  // Owns the connections, while each Conn also holds its node. That is a reference cycle, which
  // ends only when the Conn is erased from this set, by Run at its end or by Close.
  std::set<std::shared_ptr<Conn>> conns;

  // Returns a copy, so callers can go through the connections without holding connsMu while Run or
  // AcceptLoop changes the set.
  std::vector<std::shared_ptr<Conn>> Conns() {
    std::lock_guard lk(connsMu);
    return {conns.begin(), conns.end()};
  }

  NodeInfo Info() const {
    std::lock_guard lk(mu);
    return NodeInfo{addr, rpcAddr, HexEncode(pubkey), HexEncode(id)};
  }

  awaitable<void> AcceptLoop(std::shared_ptr<Impl> self);
  void CloseAll();
};

struct Frame {
  bool text = false;
  std::string data;
};

// A binary frame on its way through the node. Its parsing and its signature checks run on any of
// the node's threads, so one busy connection can use every core; what it leads to (stats, routing)
// happens on its connection's strand in the order the frames were read, so messages from one
// sender reach each receiver in the order they were sent.
struct Inbound {
  std::string data;
  std::string addr;    // the sender as registered when the frame was read
  std::string pubkey;  // raw key of addr
  bool route = false;  // an outbound message whose stats and routing are still to be done
  int compression = 0;
  chain::pb::OutboundMessage om;
  bool shapeOK = false;
  std::vector<char> sigOK;
  // Stored with release and loaded with acquire, which makes the other fields written by the
  // checking thread visible to the strand that finishes the frame.
  std::atomic<bool> done{false};  // set last by the checking thread
};

// Each connection runs on a strand of its own, so a node serves its clients in parallel.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Node::Impl> n, Strand s, tcp::socket sock)
      : node(std::move(n)), strand(s), ws(std::move(sock)), wake(s) {}

  // Frames being checked at once per connection, and their bytes (at least one frame is let in).
  static constexpr size_t kMaxChecking = 64;
  // 8 MiB. The limit is tested after a frame has been added, so a single frame above it still gets
  // in, and the next read then waits until that frame is finished.
  static constexpr size_t kMaxCheckingBytes = 8 << 20;

  std::shared_ptr<Node::Impl> node;
  Strand strand;
  websocket::stream<tcp::socket> ws;
  // Only on the connection's strand.
  std::deque<Frame> out;
  // Text frames are not counted, so control answers are queued even when the limit for messages is
  // reached.
  size_t queuedBytes = 0;  // of the inbound messages in out
  bool writing = false;
  bool closed = false;
  std::string challenge;  // raw bytes, empty when none was sent
  std::string addr;       // registered address, empty until registered
  std::string pubkey;     // raw key of addr
  // Binary frames in read order, from their read until they are finished; the read loop waits on
  // wake while too many are being checked or while a text frame waits for them.
  std::deque<std::shared_ptr<Inbound>> checking;
  size_t checkingBytes = 0;
  // Serves as a signal, not a clock: WaitChecking sets it to never expire, and FinishChecked
  // cancels it to wake the reader.
  asio::steady_timer wake;

  Overlay::Impl& ov() { return node->overlay->impl(); }

  // Call on the strand. A WebSocket stream allows one write at a time, so frames go through the
  // queue and a writer is started only when none is running. On a closed connection the frame is
  // dropped.
  void Enqueue(Frame f) {
    if (closed) return;
    out.push_back(std::move(f));
    if (!writing) {
      writing = true;
      Spawn(strand, WriteLoop(shared_from_this()), "localnode writer");
    }
  }

  // Sends queued frames in order until the queue is empty or the connection closes. Nothing
  // suspends between the last look at the queue and clearing the writing flag, so on this strand
  // no Enqueue can slip in between and leave a frame without a writer.
  static awaitable<void> WriteLoop(std::shared_ptr<Conn> self) {
    while (!self->out.empty() && !self->closed) {
      // Moved into a local that lives across the await, since the write only refers to the bytes
      // and the queue may change meanwhile.
      Frame f = std::move(self->out.front());
      self->out.pop_front();
      if (!f.text) self->queuedBytes -= f.data.size();
      self->ws.text(f.text);
      auto buf = asio::buffer(f.data);
      auto [ec, n] = co_await self->ws.async_write(buf, use_tuple);
      (void)n;
      if (ec) {
        self->CloseNow();
        break;
      }
    }
    self->writing = false;
  }

  void CloseNow();
  awaitable<void> Run(std::shared_ptr<Conn> self);
  void HandleText(const std::string& text);
  void StartCheck(std::string data);
  void FinishChecked();
  void Finish(Inbound& in);
  awaitable<void> WaitChecking(size_t frames, size_t bytes);
  void SendInbound(const std::string& src, const std::string& payload);
};

// ---------------------------------------------------------------------------------------------
// Overlay

struct Held {
  std::string src;
  std::string payload;
  // Looked at only when the destination registers; no timer removes expired messages before that.
  Clock::time_point expiry;
};

struct Overlay::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  OverlayOptions opts;
  OverlayStats stats;
  std::map<std::string, DestFaults> faults;
  std::map<std::string, std::deque<Held>> held;
  // A message waiting for its successor, per destination, when reordering.
  std::map<std::string, std::pair<std::string, std::string>> reorderSlot;
  // Weak, so a registration does not keep a connection alive. An entry can outlast its Conn, so
  // each reader must lock it and handle a null result.
  std::map<std::string, std::weak_ptr<Conn>> registry;
  std::map<std::string, std::string> pendingReceipts;  // prev_hash -> receiver's raw key
  std::vector<std::weak_ptr<Node::Impl>> nodes;
  std::string blockHash = RandomString(32);
  std::mt19937_64 rng{std::random_device{}()};

  void Changed() { cv.notify_all(); }

  // Hands a payload to the connection registered under dest, or holds it.
  void Deliver(const std::string& src, const std::string& dest, const std::string& payload,
               uint32_t holdSeconds) {
    // Looking up the connection and storing the message happen under one lock. HandleText
    // registers and collects held messages under the same lock, so a message is either found by
    // the new registration or posted to it, never stranded between the two.
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lk(mu);
      auto it = registry.find(dest);
      if (it != registry.end()) conn = it->second.lock();
      if (!conn) {
        // The shorter time wins: a message that asks for 60 seconds under a limit of 30 is held
        // for 30. If either value is 0 the message is discarded and counted as unroutable.
        uint32_t hold = std::min(holdSeconds, opts.maxHoldingSeconds);
        if (hold == 0) {
          stats.unroutable++;
        } else {
          held[dest].push_back(Held{src, payload, Clock::now() + std::chrono::seconds(hold)});
          stats.held++;
        }
        Changed();
        return;
      }
    }
    // SendInbound touches the receiver's queue, so it must run on the receiver's strand. Posts
    // from one strand arrive in order, which keeps one sender's messages in sequence.
    asio::post(conn->strand, [conn, src, payload] { conn->SendInbound(src, payload); });
  }

  // Applies the destination's faults, then delivers.
  void Route(const std::string& src, const std::string& dest, const std::string& payload,
             uint32_t holdSeconds, Executor ex, std::shared_ptr<Overlay> keep) {
    DestFaults f;
    bool haveFaults = false;
    int copies = 1;
    std::optional<std::pair<std::string, std::string>> before;  // delivered after this one
    bool parked = false;
    {
      std::lock_guard lk(mu);
      auto it = faults.find(dest);
      // The "*" entry is a fallback and is not merged: a destination with an entry of its own
      // ignores it. Destinations that share "*" also share its dropNext and duplicateNext
      // counters.
      if (it == faults.end()) it = faults.find("*");
      if (it != faults.end()) {
        haveFaults = true;
        DestFaults& live = it->second;
        // Dropping comes first, so a dropped message uses up no duplicate count and never takes
        // the reorder slot. Counted faults are used before the random rates are consulted.
        if (live.dropNext > 0) {
          live.dropNext--;
          stats.dropped++;
          Changed();
          return;
        }
        if (live.dropRate > 0 && std::uniform_real_distribution<>(0, 1)(rng) < live.dropRate) {
          stats.dropped++;
          Changed();
          return;
        }
        if (live.duplicateNext > 0) {
          live.duplicateNext--;
          copies = 2;
        } else if (live.duplicateRate > 0 &&
                   std::uniform_real_distribution<>(0, 1)(rng) < live.duplicateRate) {
          copies = 2;
        }
        // The first message parks and the next one releases it behind itself: A then B is
        // delivered as B, A, and if B is also duplicated, as B, B, A. A parked message ignores its
        // own copies and delay.
        if (live.reorder) {
          auto slot = reorderSlot.find(dest);
          if (slot == reorderSlot.end()) {
            reorderSlot[dest] = {src, payload};
            parked = true;
          } else {
            before = slot->second;
            reorderSlot.erase(slot);
          }
        }
        // Copied while locked, because the delay is read after the lock is released, when
        // SetFaults may be changing the entry.
        f = live;
      }
    }
    if (parked) {
      // A message without a successor goes out after a short while, so that nothing is lost.
      Spawn(ex, [](std::shared_ptr<Overlay> keep, std::string dest, uint32_t hold) -> awaitable<void> {
        co_await SleepFor(std::chrono::milliseconds(200));
        Impl* self = &keep->impl();
        std::optional<std::pair<std::string, std::string>> late;
        {
          std::lock_guard lk(self->mu);
          auto slot = self->reorderSlot.find(dest);
          if (slot != self->reorderSlot.end()) {
            late = slot->second;
            self->reorderSlot.erase(slot);
          }
        }
        if (late) self->Deliver(late->first, dest, late->second, hold);
      }(keep, dest, holdSeconds), "localnode reorder flush");
      return;
    }
    // The copy of keep holds the overlay alive for as long as a delayed call may still use this.
    // Everything else is captured by value, since the caller's strings are gone by then.
    auto deliverAll = [this, keep, src, dest, payload, holdSeconds, copies, before] {
      for (int i = 0; i < copies; i++) Deliver(src, dest, payload, holdSeconds);
      if (before) Deliver(before->first, dest, before->second, holdSeconds);
    };
    if (haveFaults && f.delay.count() > 0) {
      Spawn(ex, [](std::chrono::milliseconds d, std::function<void()> fn) -> awaitable<void> {
        co_await SleepFor(d);
        fn();
      }(f.delay, deliverAll), "localnode delay");
      return;
    }
    deliverAll();
  }
};

Overlay::Overlay(OverlayOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = opts; }
Overlay::~Overlay() = default;

void Overlay::SetWantReceipts(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.wantReceipts = on;
}

void Overlay::SetRecord(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.record = on;
}

// Replaces the whole entry for dest, including what is left of its counters. A message already
// parked for reordering is not touched and still leaves with its successor or its timer.
void Overlay::SetFaults(const std::string& dest, DestFaults faults) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[dest] = faults;
}

void Overlay::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::string Overlay::BlockHash() const {
  std::lock_guard lk(impl_->mu);
  return HexEncode(impl_->blockHash);
}

void Overlay::SetBlockHash(const std::string& hex) {
  auto raw = HexDecode(hex);
  // The connections are gathered under the lock but notified through their strands after it is
  // released. Connections that have not registered get no update here; they receive the current
  // hash in their setClient answer.
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    impl_->blockHash = raw.value_or("");
    for (auto& [addr, w] : impl_->registry) {
      if (auto c = w.lock()) conns.push_back(c);
    }
  }
  std::string text = JsonText(json{{"Action", "updateSigChainBlockHash"}, {"Error", 0}, {"Result", hex}});
  for (auto& c : conns) {
    asio::post(c->strand, [c, text] { c->Enqueue(Frame{true, text}); });
  }
}

OverlayStats Overlay::Stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->stats;
}

// Blocks the calling thread until pred holds or the time is up, and returns the last value of
// pred. The predicate runs with the overlay's mutex held, so it must not call Overlay methods that
// lock, such as Stats, or it deadlocks. Code that changes stats must call Changed, or a waiter may
// sleep until its timeout.
bool Overlay::WaitFor(const std::function<bool(const OverlayStats&)>& pred,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->stats); });
}

bool Overlay::IsOnline(const std::string& addr) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->registry.find(addr);
  return it != impl_->registry.end() && !it->second.expired();
}

std::optional<NodeInfo> Overlay::NodeOf(const std::string& addr) const {
  // Kept past the lock, so the node's own mutex is taken only after the overlay's is released.
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->registry.find(addr);
    if (it != impl_->registry.end()) c = it->second.lock();
  }
  if (!c) return std::nullopt;
  return c->node->Info();
}

// ---------------------------------------------------------------------------------------------
// Connection handling (each on its connection's strand)

void Conn::CloseNow() {
  // Can be reached from a failed write, the end of the read loop and CloseAll, so repeated calls
  // must do nothing. Shutting the socket makes pending reads and writes fail, which lets both
  // loops end.
  if (closed) return;
  closed = true;
  out.clear();
  boost::system::error_code ignored;
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws.next_layer().close(ignored);
  if (!addr.empty()) {
    std::lock_guard lk(ov().mu);
    auto it = ov().registry.find(addr);
    // The address may have been registered on a newer connection since; comparing with this keeps
    // a late close from removing that registration.
    if (it != ov().registry.end() && it->second.lock().get() == this) ov().registry.erase(it);
    ov().Changed();
  }
}

void Conn::SendInbound(const std::string& src, const std::string& payload) {
  if (closed) {
    // Lost its connection in the meantime: route again, which holds it when possible.
    ov().Deliver(src, addr, payload, ov().opts.maxHoldingSeconds);
    return;
  }
  chain::pb::InboundMessage in;
  in.set_src(src);
  in.set_payload(payload);
  chain::pb::ClientMessage cm;
  {
    std::lock_guard lk(ov().mu);
    // A slow receiver loses new messages once its queue is full; frames already queued stay. The
    // running count drops when WriteLoop takes a frame out.
    if (queuedBytes + payload.size() > ov().opts.maxQueuedBytes) {
      ov().stats.overflowed++;
      ov().Changed();
      return;
    }
    if (ov().opts.wantReceipts) {
      std::string prev = RandomString(32);
      in.set_prev_hash(prev);
      // Recorded before the frame is queued, so the receipt cannot arrive ahead of its entry. The
      // receiver's key is stored so that Check accepts a receipt from that key alone.
      ov().pendingReceipts[prev] = pubkey;
      ov().stats.receiptsRequested++;
    }
    ov().stats.delivered++;
    ov().stats.deliveredTo[addr]++;
    ov().Changed();
  }
  cm.set_message_type(chain::pb::INBOUND_MESSAGE);
  cm.set_message(in.SerializeAsString());
  Frame f{false, cm.SerializeAsString()};
  // Must be added before the frame is moved away, and as the serialized size, because WriteLoop
  // subtracts exactly that.
  queuedBytes += f.data.size();
  Enqueue(std::move(f));
}

void Conn::HandleText(const std::string& text) {
  // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object, so
  // the next line ignores it.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  auto action = j.find("Action");
  if (action == j.end() || !action->is_string() || *action != "setClient") return;
  std::string a = j.value("Addr", std::string());
  {
    std::lock_guard lk(ov().mu);
    // Recorded before any decision, so redirected and refused attempts show up as well.
    ov().stats.setClientObjects.push_back(j);
    ov().Changed();
  }
  std::optional<NodeInfo> redirect;
  int32_t refuse;
  {
    std::lock_guard lk(node->mu);
    redirect = node->redirect;
    refuse = node->refuseCode;
  }
  auto answer = [this](int32_t code, json result) {
    Enqueue(Frame{true, JsonText(json{{"Action", "setClient"}, {"Error", code}, {"Result", result}})});
  };
  // A redirect wins over a refusal, and both come before the signature check, so neither counts as
  // an authentication failure.
  if (redirect) {
    answer(kErrWrongNode, redirect->ToJson());
    return;
  }
  if (refuse != 0) {
    answer(refuse, nullptr);
    return;
  }
  auto key = sig::AddrPubkey(a);
  bool ok = key.has_value();
  // Without a challenge, an address that holds a usable key is enough. With one, the client signs
  // the SHA-256 of challenge plus its salt. requireSignature decides only the case where salt or
  // signature is missing or unreadable; a readable but wrong signature fails either way.
  if (ok && !challenge.empty()) {
    auto salt = HexDecode(j.value("ClientSalt", std::string()));
    auto signature = HexDecode(j.value("Signature", std::string()));
    if (salt && signature && !salt->empty()) {
      ok = sig::Verify(*key, sig::Sha256(challenge + *salt), *signature);
    } else {
      ok = !node->opts.requireSignature;
    }
  }
  if (!ok) {
    {
      std::lock_guard lk(ov().mu);
      ov().stats.authFailures++;
      ov().Changed();
    }
    answer(kErrVerifySignature, nullptr);
    return;
  }
  std::deque<Held> pending;
  std::string blockHash;
  {
    std::lock_guard lk(ov().mu);
    // A connection has one address at a time, so registering another name gives up the old one,
    // unless a different connection has taken that over.
    if (!addr.empty() && addr != a) {
      auto it = ov().registry.find(addr);
      if (it != ov().registry.end() && it->second.lock().get() == this) ov().registry.erase(it);
    }
    addr = a;
    pubkey = *key;
    // Replaces any earlier connection under this address. That one stays open but receives no
    // further routed messages.
    ov().registry[addr] = weak_from_this();
    ov().stats.registrations[addr]++;
    auto h = ov().held.find(addr);
    if (h != ov().held.end()) {
      pending.swap(h->second);
      ov().held.erase(h);
    }
    blockHash = HexEncode(ov().blockHash);
    ov().Changed();
  }
  // Queued before the held messages, so the client sees its registration succeed before the first
  // message. New messages are posted to this strand and can run only after this handler returns,
  // so held ones go out ahead of them.
  answer(0, json{{"node", node->Info().ToJson()}, {"sigChainBlockHash", blockHash}});
  auto now = Clock::now();
  int sent = 0;
  for (auto& m : pending) {
    if (m.expiry < now) continue;
    SendInbound(m.src, m.payload);
    sent++;
  }
  if (sent) {
    std::lock_guard lk(ov().mu);
    ov().stats.heldDelivered += sent;
    ov().Changed();
  }
}

namespace {

// Parses a binary frame and checks its receipt or its routing signatures; runs on any thread.
void Check(Inbound& in, Overlay::Impl& ov, const std::string& nodePubkey) {
  chain::pb::ClientMessage cm;
  if (!cm.ParseFromString(in.data)) return;
  if (cm.message_type() == chain::pb::RECEIPT) {
    chain::pb::Receipt r;
    if (!r.ParseFromString(cm.message())) return;
    std::optional<std::string> want;
    {
      std::lock_guard lk(ov.mu);
      auto it = ov.pendingReceipts.find(r.prev_hash());
      if (it != ov.pendingReceipts.end()) want = it->second;
    }
    // Verified outside the overlay's lock, which every connection of every node takes.
    bool ok = false;
    // Unknown hashes and receipts from any key but the receiver's skip the signature check and
    // count as bad.
    if (want && *want == in.pubkey) {
      std::string digest = sig::Sha256(sig::Sha256(r.prev_hash()) + sig::ElemUnsigned(""));
      ok = sig::Verify(in.pubkey, digest, r.signature());
    }
    std::lock_guard lk(ov.mu);
    if (ok) {
      // A second receipt for the same hash checked at the same time finds it taken.
      auto it = ov.pendingReceipts.find(r.prev_hash());
      ok = it != ov.pendingReceipts.end();
      if (ok) ov.pendingReceipts.erase(it);
    }
    if (ok) ov.stats.receiptsOK++;
    else ov.stats.receiptsBad++;
    ov.Changed();
    return;
  }
  if (cm.message_type() != chain::pb::OUTBOUND_MESSAGE) return;
  std::string inflated;
  const std::string* body = &cm.message();
  if (cm.compression_type() == chain::pb::COMPRESSION_ZLIB) {
    auto out = Inflate(*body);
    if (!out) return;
    inflated = std::move(*out);
    body = &inflated;
  }
  auto& om = in.om;
  if (!om.ParseFromString(*body)) return;
  in.compression = cm.compression_type();
  int n = om.dests_size();
  // One payload may serve all destinations, but each destination needs its own signature. For 3
  // destinations, 1 or 3 payloads with 3 signatures fit; 2 payloads do not.
  in.shapeOK = (om.payloads_size() == 1 || om.payloads_size() == n) && om.signatures_size() == n;
  // Starts every destination at the shape's verdict: a misshapen message fails for all of them,
  // and with verification off a well-formed one passes for all.
  in.sigOK.assign(n, in.shapeOK);
  bool verify;
  {
    std::lock_guard lk(ov.mu);
    verify = ov.opts.verifySignatures;
  }
  if (in.shapeOK && verify) {
    // Built from this node's key, so a signature made for a different node does not verify here.
    std::string elem = sig::ElemUnsigned(nodePubkey);
    std::string srcId = sig::Sha256(in.addr);
    for (int i = 0; i < n; i++) {
      const std::string& dest = om.dests(i);
      const std::string& payload = om.payloads(om.payloads_size() == 1 ? 0 : i);
      auto destKey = sig::AddrPubkey(dest);
      if (!destKey) {
        in.sigOK[i] = false;
        continue;
      }
      // The destination's id and key and the payload size are part of the signed data, so each
      // destination is checked separately even when they share one payload.
      std::string meta = sig::SigChainMetadata(om.nonce(), static_cast<uint32_t>(payload.size()),
                                               om.block_hash(), srcId, in.pubkey, sig::Sha256(dest),
                                               *destKey);
      in.sigOK[i] = sig::Verify(in.pubkey, sig::Sha256(sig::Sha256(meta) + elem), om.signatures(i));
    }
  }
  // Set even for bad shapes or signatures, so that Finish can count them; sigOK then decides which
  // destinations are routed.
  in.route = true;
}

}  // namespace

void Conn::StartCheck(std::string data) {
  auto in = std::make_shared<Inbound>();
  in->data = std::move(data);
  // Copied now because the check runs on another thread, and the connection could otherwise change
  // these fields under it.
  in->addr = addr;
  in->pubkey = pubkey;
  boost::system::error_code ec;
  // The queue must be empty for this shortcut, or the frame would overtake earlier ones still
  // being checked. The socket is asked for waiting bytes so that a busy connection spreads its
  // checks over threads instead.
  if (checking.empty() && ws.next_layer().available(ec) == 0 && !ec) {
    // Nothing queued behind it: checked right here, which spares a lone frame two thread hand-offs.
    Check(*in, ov(), node->pubkey);
    Finish(*in);
    return;
  }
  checkingBytes += in->data.size();
  checking.push_back(in);
  // Posts to the executor beneath the node's strand, not to the strand itself, which would run the
  // checks one at a time. The captured pointers keep the connection and the frame alive until the
  // check is over.
  asio::post(node->strand.get_inner_executor(), [self = shared_from_this(), in] {
    Check(*in, self->ov(), self->node->pubkey);
    in->done.store(true, std::memory_order_release);
    asio::post(self->strand, [self] { self->FinishChecked(); });
  });
}

// Finishes the checked frames at the front, in read order; a frame checked early waits for the
// ones before it.
void Conn::FinishChecked() {
  bool any = false;
  while (!checking.empty() && checking.front()->done.load(std::memory_order_acquire)) {
    auto in = std::move(checking.front());
    checking.pop_front();
    checkingBytes -= in->data.size();
    Finish(*in);
    any = true;
  }
  if (any) wake.cancel();
}

// Suspends the reader until at most frames frames and bytes bytes are pending; an empty queue
// always passes. The condition is tested again after each wake. Since it runs on the strand,
// FinishChecked cannot cancel between the test and the wait, so no wake is lost.
awaitable<void> Conn::WaitChecking(size_t frames, size_t bytes) {
  while (checking.size() > frames || (!checking.empty() && checkingBytes > bytes)) {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(use_tuple);
  }
}

// Counts and routes a checked message. It must run on the strand in read order, since the order of
// the Route calls here is the order in which receivers get messages.
void Conn::Finish(Inbound& in) {
  if (!in.route) return;
  auto& om = in.om;
  int n = om.dests_size();
  {
    std::lock_guard lk(ov().mu);
    ov().stats.outboundMessages++;
    for (int i = 0; i < n; i++) {
      if (!in.sigOK[i]) ov().stats.badSignatures++;
    }
    // With no destinations the loop above counts nothing, so a misshapen empty message is counted
    // once here.
    if (!in.shapeOK && n == 0) ov().stats.badSignatures++;
    if (ov().opts.record) {
      OutboundRecord rec;
      rec.src = in.addr;
      rec.compression = in.compression;
      rec.dests = n;
      rec.payloads = om.payloads_size();
      rec.signatures = om.signatures_size();
      rec.maxHoldingSeconds = om.max_holding_seconds();
      rec.destList.assign(om.dests().begin(), om.dests().end());
      rec.payloadList.assign(om.payloads().begin(), om.payloads().end());
      ov().stats.outbound.push_back(std::move(rec));
    }
    ov().Changed();
  }
  for (int i = 0; i < n; i++) {
    if (!in.sigOK[i]) continue;
    const std::string& payload = om.payloads(om.payloads_size() == 1 ? 0 : i);
    // Called after the stats lock is released, because Route takes the same mutex. The strand is
    // where delayed and parked messages of this sender resume.
    ov().Route(in.addr, om.dests(i), payload, om.max_holding_seconds(), strand, node->overlay);
  }
}

// The self parameter lives in the coroutine and keeps the connection alive while it runs, even
// after the node has dropped it from its set.
awaitable<void> Conn::Run(std::shared_ptr<Conn> self) {
  auto& ws = self->ws;
  ws.read_message_max(kMaxFrame);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "karvel-localnode");
  }));
  // Captures a raw pointer because ws belongs to the Conn; a shared pointer stored in it would
  // keep the connection alive forever. Beast sends the pong itself while a read is running, and
  // this only counts the ping.
  ws.control_callback([s = self.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      std::lock_guard lk(s->ov().mu);
      s->ov().stats.pingsAnswered++;
      s->ov().Changed();
    }
  });
  auto [aec] = co_await ws.async_accept(use_tuple);
  if (aec || self->closed) {
    self->CloseNow();
    co_return;
  }
  bool challenge;
  {
    std::lock_guard lk(self->node->mu);
    // Read once per connection after the handshake, so a later change affects only connections
    // that have not reached this point.
    challenge = self->node->sendChallenge;
  }
  if (challenge) {
    self->challenge = RandomString(32);
    self->Enqueue(Frame{true, JsonText(json{{"Action", "authChallenge"}, {"Error", 0},
                                            {"Challenge", HexEncode(self->challenge)}})});
  }
  beast::flat_buffer buf;
  while (!self->closed) {
    // Withholding: no read is started, so pings are not answered.
    while (self->node->withholdPongs.load() && !self->addr.empty() && !self->closed) {
      co_await SleepFor(std::chrono::milliseconds(20));
    }
    if (self->closed) break;
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    (void)n;
    if (ec) break;
    std::string data = beast::buffers_to_string(buf.data());
    if (ws.got_text()) {
      // A registration changes who later frames come from: the frames before it finish first.
      co_await self->WaitChecking(0, 0);
      self->HandleText(data);
    } else if (!self->addr.empty()) {  // frames before registration are ignored
      self->StartCheck(std::move(data));
      // Allows 63 pending frames, so the next read brings the number to 64 at most. While this
      // waits nothing is read from the socket, which slows the sender down through TCP.
      co_await self->WaitChecking(Conn::kMaxChecking - 1, Conn::kMaxCheckingBytes);
    }
  }
  self->CloseNow();
  {
    std::lock_guard lk(self->node->connsMu);
    self->node->conns.erase(self);
  }
  self->node->open--;
}

// ---------------------------------------------------------------------------------------------
// Node

awaitable<void> Node::Impl::AcceptLoop(std::shared_ptr<Impl> self) {
  while (!self->closed) {
    // Made from the executor beneath the accept strand, so connections run in parallel with each
    // other and with accepting.
    Strand connStrand = asio::make_strand(self->strand.get_inner_executor());
    auto [ec, sock] = co_await self->acceptor.async_accept(connStrand, use_tuple);
    if (ec) {
      // Closing the acceptor aborts the pending accept and ends the loop; other errors affect one
      // attempt and are followed by another.
      if (self->closed || ec == asio::error::operation_aborted) break;
      continue;
    }
    boost::system::error_code ignored;
    // An accept can succeed just before Close runs and resume after it. Adding that socket would
    // put a connection into a set that has already been emptied.
    if (self->closed) {
      sock.close(ignored);
      break;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(self, connStrand, std::move(sock));
    {
      std::lock_guard lk(self->connsMu);
      self->conns.insert(conn);
    }
    self->open++;
    {
      std::lock_guard lk(self->overlay->impl().mu);
      self->overlay->impl().stats.connections++;
      self->overlay->impl().Changed();
    }
    Spawn(connStrand, conn->Run(conn), "localnode conn");
  }
}

void Node::Impl::CloseAll() {
  // Posted because CloseNow may run only on the connection's strand, so connections may still be
  // open when this returns.
  for (auto& c : Conns()) asio::post(c->strand, [c] { c->CloseNow(); });
}

// Opens the listener and starts accepting, or returns an error with nothing running. Fields are
// filled in before the accept loop is spawned, so they need no lock here.
Result<std::shared_ptr<Node>> Node::Start(Executor ex, std::shared_ptr<Overlay> overlay, NodeOptions opts) {
  if (sodium_init() < 0) return Fail("libsodium init failed");
  auto impl = std::make_shared<Impl>(asio::make_strand(ex), overlay);
  impl->opts = opts;
  impl->sendChallenge = opts.sendChallenge;
  impl->rpcAddr = opts.rpcAddr;
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  impl->pubkey = pk;
  impl->id = RandomString(32);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(opts.host, ec);
  if (ec) return Fail(fmt::format("invalid node host {}: {}", opts.host, ec.message()));
  tcp::endpoint ep(address, opts.port);
  // Each step runs only if the ones before it succeeded, so ec still holds the first error when it
  // is reported.
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen {}:{}: {}", opts.host, opts.port, ec.message()));
  // Asks the socket for its address instead of using the options: with port 0 the system picks a
  // free port, known only after binding.
  auto local = impl->acceptor.local_endpoint(ec);
  impl->addr = fmt::format("{}:{}", local.address().to_string(), local.port());
  {
    std::lock_guard lk(overlay->impl().mu);
    overlay->impl().nodes.push_back(impl);
  }
  Spawn(impl->strand, impl->AcceptLoop(impl), "localnode accept");
  auto node = std::shared_ptr<Node>(new Node());
  node->impl_ = impl;
  return node;
}

Node::~Node() { Close(); }

NodeInfo Node::Info() const { return impl_->Info(); }
std::string Node::Addr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->addr;
}

void Node::SetRpcAddr(const std::string& rpcAddr) {
  std::lock_guard lk(impl_->mu);
  impl_->rpcAddr = rpcAddr;
}

void Node::WithholdPongs(bool on) { impl_->withholdPongs = on; }

// Takes effect at the next setClient; clients already registered stay where they are. Passing
// nullopt turns redirection off.
void Node::RedirectTo(std::optional<NodeInfo> target) {
  std::lock_guard lk(impl_->mu);
  impl_->redirect = std::move(target);
}

void Node::RefuseWith(int32_t code) {
  std::lock_guard lk(impl_->mu);
  impl_->refuseCode = code;
}

void Node::SetSendChallenge(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->sendChallenge = on;
}

void Node::CloseConnections() {
  impl_->CloseAll();
}

// An empty addr reaches every connection, registered or not. The address is compared on the
// connection's strand, since it may change there.
void Node::SendText(const std::string& addr, const std::string& text) {
  for (auto& c : impl_->Conns()) {
    asio::post(c->strand, [c, addr, text] {
      if (addr.empty() || c->addr == addr) c->Enqueue(Frame{true, text});
    });
  }
}

int Node::OpenConnections() const { return impl_->open.load(); }

void Node::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  // On the accept strand, so that no connection is added after the set is emptied: the
  // connections hold the node, and dropping them here breaks that cycle even when their tasks
  // never run again (the I/O threads may stop right after).
  auto shut = [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->CloseAll();
    std::lock_guard lk(impl->connsMu);
    impl->conns.clear();
  };
  // Waiting for the strand from within it would block the very handler being waited for, so the
  // work is done directly.
  if (impl_->strand.running_in_this_thread()) {
    shut();
    return;
  }
  // Shared with the posted handler, which may still run after the wait below has given up and this
  // function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(impl_->strand, [done, shut] {
    shut();
    done->set_value();
  });
  // Bounded: the strand only runs short handlers. A stopped runtime never runs it, so give up then.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::lock_guard lk(impl_->connsMu);
    impl_->conns.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// LocalOverlay

Result<std::unique_ptr<LocalOverlay>> LocalOverlay::Start(Executor ex, int nodes, OverlayOptions opts) {
  auto lo = std::unique_ptr<LocalOverlay>(new LocalOverlay());
  lo->overlay_ = std::make_shared<Overlay>(opts);
  for (int i = 0; i < nodes; i++) {
    auto n = Node::Start(ex, lo->overlay_);
    if (!n) return Fail(n.error());
    lo->nodes_.push_back(*n);
  }
  return lo;
}

LocalOverlay::~LocalOverlay() { Close(); }

void LocalOverlay::Close() {
  // The nodes stay in the list, and Node::Close ignores repeats, so the destructor may call this
  // again after an explicit close.
  for (auto& n : nodes_) n->Close();
}

}  // namespace karvel::localnode
