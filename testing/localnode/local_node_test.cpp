// The local node seen from raw WebSocket peers: what it routes and what it refuses, frame by frame.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/runtime.h"
#include "chain/pb/clientmessage.pb.h"
#include "testing/localnode/local_node.h"

namespace karvel::localnode {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Returns raw bytes, not text, so a caller hex-encodes them before putting them in JSON.
std::string Random(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

// Each default construction makes a fresh Ed25519 pair, so two Keys objects are two identities,
// while a copy keeps the same one. The strings get their full size first because libsodium writes
// straight into their buffers.
struct Keys {
  std::string pk = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk = std::string(crypto_sign_SECRETKEYBYTES, '\0');
  Keys() {
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  }
  std::string Sign(const std::string& m) const {
    std::string s(crypto_sign_BYTES, '\0');
    // The length output is null because a detached Ed25519 signature always fills
    // crypto_sign_BYTES, the size s already has.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(s.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         reinterpret_cast<const unsigned char*>(sk.data()));
    return s;
  }
};

// A client speaking the node's protocol by hand, with blocking calls on a thread of the test.
class RawPeer {
 public:
  // Connects and registers before returning, so a test only has to check registered. The node must
  // be one that sends a challenge, since the peer reads that before it writes anything.
  RawPeer(const NodeInfo& node, const std::string& id) : nodeKey_(*HexDecode(node.pubkey)) {
    addr = id + "." + HexEncode(keys.pk);
    auto colon = node.addr.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(node.addr.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(node.addr.substr(colon + 1))));
    ws_.next_layer().connect(ep);
    ws_.handshake(node.addr, "/");
    json challenge = ReadText();
    std::string salt = Random(32);
    // The signature covers the decoded challenge bytes followed by the raw salt; only the JSON
    // carries them as hex. Hashing the hex text instead would give another digest.
    std::string digest = sig::Sha256(*HexDecode(challenge["Challenge"].get<std::string>()) + salt);
    ws_.text(true);
    ws_.write(asio::buffer(json{{"Action", "setClient"}, {"Addr", addr}, {"ClientSalt", HexEncode(salt)},
                                {"Signature", HexEncode(keys.Sign(digest))}}
                               .dump()));
    json answer = ReadText();
    // An answer without an "Error" field also leaves this false, because a JSON null does not
    // equal 0.
    registered = answer["Error"] == 0;
  }

  // The routing signature the node expects for payload to dest.
  std::string RoutingSignature(const std::string& dest, const std::string& payload, uint32_t nonce,
                               const std::string& blockHash, const Keys& signer) const {
    // The metadata always names this peer's own key as the source, whoever signer is. Passing
    // another key therefore yields a well-formed signature over the right data that fails only on
    // the key. dest must be a well-formed address, as the result of AddrPubkey is dereferenced
    // unchecked.
    std::string meta = sig::SigChainMetadata(nonce, static_cast<uint32_t>(payload.size()), blockHash,
                                             sig::Sha256(addr), keys.pk, sig::Sha256(dest),
                                             *sig::AddrPubkey(dest));
    // Including the node's public key as the next hop ties the signature to the node this peer is
    // connected to.
    return signer.Sign(sig::Sha256(sig::Sha256(meta) + sig::ElemUnsigned(nodeKey_)));
  }

  // One outbound message; signatures[i] belongs to dests[i].
  void Send(const std::vector<std::string>& dests, const std::string& payload,
            const std::vector<std::string>& signatures, uint32_t nonce, const std::string& blockHash) {
    chain::pb::OutboundMessage om;
    for (auto& d : dests) om.add_dests(d);
    om.add_payloads(payload);
    for (auto& s : signatures) om.add_signatures(s);
    om.set_nonce(nonce);
    om.set_block_hash(blockHash);
    WriteClientMessage(chain::pb::OUTBOUND_MESSAGE, om.SerializeAsString());
  }

  void SendReceipt(const std::string& prevHash, const std::string& signature) {
    chain::pb::Receipt r;
    r.set_prev_hash(prevHash);
    r.set_signature(signature);
    WriteClientMessage(chain::pb::RECEIPT, r.SerializeAsString());
  }

  chain::pb::InboundMessage ReadInbound() {
    // Blocks until a binary frame arrives, skipping text frames on the way. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    for (;;) {
      beast::flat_buffer buf;
      ws_.read(buf);
      if (ws_.got_text()) continue;
      chain::pb::ClientMessage cm;
      chain::pb::InboundMessage in;
      EXPECT_TRUE(cm.ParseFromString(beast::buffers_to_string(buf.data())));
      EXPECT_EQ(cm.message_type(), chain::pb::INBOUND_MESSAGE);
      EXPECT_TRUE(in.ParseFromString(cm.message()));
      return in;
    }
  }

  Keys keys;
  std::string addr;
  bool registered = false;

 private:
  json ReadText() {
    beast::flat_buffer buf;
    ws_.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  }
  void WriteClientMessage(chain::pb::ClientMessageType type, const std::string& body) {
    chain::pb::ClientMessage cm;
    cm.set_message_type(type);
    cm.set_message(body);
    // The constructor left the stream in text mode and the mode persists between writes, so it is
    // set here before sending protobuf bytes.
    ws_.binary(true);
    ws_.write(asio::buffer(cm.SerializeAsString()));
  }

  std::string nodeKey_;
  // Must stay declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

class LocalNodeTest : public ::testing::Test {
 protected:
  // Has to run before Info or Await, which both go through overlay_.
  void Start(OverlayOptions opts) {
    auto ov = LocalOverlay::Start(rt_.GetExecutor(), 1, opts);
    ASSERT_TRUE(ov.has_value()) << ov.error().Message();
    overlay_ = std::move(*ov);
    // Kept as raw bytes, the form that is both signed and sent. It is read once, so a test that
    // changes the overlay's hash must refresh it.
    blockHash_ = *HexDecode(overlay_->overlay()->BlockHash());
  }
  void TearDown() override {
    if (overlay_) overlay_->Close();
  }
  NodeInfo Info() { return overlay_->node(0).Info(); }
  bool Await(const std::function<bool(const OverlayStats&)>& pred) {
    return overlay_->overlay()->WaitFor(pred, 20s);
  }

  // Declared before overlay_ so that it outlives the nodes running on its executor.
  Runtime rt_{4};
  std::unique_ptr<LocalOverlay> overlay_;
  std::string blockHash_;
};

// The node checks frames on all its threads; a message that costs many checks must still reach
// the receiver before the cheap one sent after it.
TEST_F(LocalNodeTest, MessagesReachAReceiverInTheOrderTheyWereSent) {
  Start(OverlayOptions{.wantReceipts = false});
  RawPeer sender(Info(), "sender"), receiver(Info(), "receiver");
  ASSERT_TRUE(sender.registered && receiver.registered);
  // Offline destinations that only add signature checks (nothing is held for them).
  std::vector<std::string> others;
  // Real public keys are needed here, since RoutingSignature extracts one from each address.
  for (int i = 0; i < 24; i++) others.push_back("other." + HexEncode(Keys().pk));
  constexpr int kMessages = 600;
  for (int i = 0; i < kMessages; i++) {
    std::string payload = "message " + std::to_string(i);
    std::vector<std::string> dests{receiver.addr};
    // Even messages carry 25 signatures and odd ones a single signature, so message 1 would be
    // ready long before message 0 if checks alone decided the order.
    if (i % 2 == 0) dests.insert(dests.end(), others.begin(), others.end());
    std::vector<std::string> sigs;
    for (auto& d : dests) sigs.push_back(sender.RoutingSignature(d, payload, i, blockHash_, sender.keys));
    sender.Send(dests, payload, sigs, i, blockHash_);
  }
  // Nothing is read until all 600 messages are sent. Comparing the exact index catches a lost or
  // repeated message as well as a swapped one.
  for (int i = 0; i < kMessages; i++) {
    auto in = receiver.ReadInbound();
    ASSERT_EQ(in.payload(), "message " + std::to_string(i));
    ASSERT_EQ(in.src(), sender.addr);
  }
  auto st = overlay_->overlay()->Stats();
  EXPECT_EQ(st.badSignatures, 0);
  // Only the copies for receiver count; the 24 offline destinations add nothing.
  EXPECT_EQ(st.delivered, kMessages);
}

// Routing signatures and receipts that do not verify are refused and counted; the good ones
// around them still go through.
TEST_F(LocalNodeTest, BadRoutingSignaturesAndReceiptsAreRefused) {
  Start(OverlayOptions{});
  RawPeer sender(Info(), "sender"), receiver(Info(), "receiver");
  ASSERT_TRUE(sender.registered && receiver.registered);
  Keys stranger;
  struct Case {
    std::string name;
    bool good;
    std::function<std::string(const std::string& payload)> signature;
  };
  const std::string to = receiver.addr;
  // Each payload is its case's name, so a received message identifies its case. All are sent with
  // nonce 7, and each bad case breaks one thing: "other size", for example, signs a length of 11
  // for a 10-byte payload.
  std::vector<Case> cases = {
      {"good", true, [&](const std::string& p) { return sender.RoutingSignature(to, p, 7, blockHash_, sender.keys); }},
      {"flipped bit", false,
       [&](const std::string& p) {
         auto s = sender.RoutingSignature(to, p, 7, blockHash_, sender.keys);
         s[5] ^= 1;
         return s;
       }},
      {"another key", false, [&](const std::string& p) { return sender.RoutingSignature(to, p, 7, blockHash_, stranger); }},
      {"other nonce", false, [&](const std::string& p) { return sender.RoutingSignature(to, p, 8, blockHash_, sender.keys); }},
      {"other size", false,
       [&](const std::string& p) { return sender.RoutingSignature(to, p + "x", 7, blockHash_, sender.keys); }},
      {"short", false, [&](const std::string&) { return std::string(10, 'a'); }},
      {"good again", true, [&](const std::string& p) { return sender.RoutingSignature(to, p, 7, blockHash_, sender.keys); }},
  };
  int bad = 0;
  for (auto& c : cases) {
    sender.Send({to}, c.name, {c.signature(c.name)}, 7, blockHash_);
    // Ends at 5 of the 7 cases.
    bad += !c.good;
  }
  for (auto& c : cases) {
    if (!c.good) continue;
    // Only good cases are read, so a bad one that got through would show up as a payload mismatch
    // here.
    auto in = receiver.ReadInbound();
    EXPECT_EQ(in.payload(), c.name);
    // The first receipt is signed by the wrong key, the second by the receiver.
    std::string digest = sig::Sha256(sig::Sha256(in.prev_hash()) + sig::ElemUnsigned(""));
    // Sending the wrong one first also shows that a refused receipt does not use up the message:
    // the valid receipt after it must still count.
    receiver.SendReceipt(in.prev_hash(), stranger.Sign(digest));
    receiver.SendReceipt(in.prev_hash(), receiver.keys.Sign(digest));
  }
  ASSERT_TRUE(Await([&](const OverlayStats& st) { return st.outboundMessages == static_cast<int>(cases.size()); }));
  // Two delivered messages with two receipts each make 4. Waiting on the sum lets a wrong split
  // fail in the checks below instead of running into the timeout.
  ASSERT_TRUE(Await([&](const OverlayStats& st) { return st.receiptsOK + st.receiptsBad == 4; }));
  auto st = overlay_->overlay()->Stats();
  EXPECT_EQ(st.badSignatures, bad);
  EXPECT_EQ(st.delivered, 2);
  EXPECT_EQ(st.receiptsOK, 2);
  EXPECT_EQ(st.receiptsBad, 2);
}

}  // namespace
}  // namespace karvel::localnode
