// Messages from an overlay node as the client takes them apart: the JSON control messages (with
// the node record of "setClient" and of a redirect), and the binary frame (client message,
// inbound message, payload envelope, sealed payload under a known shared key, either directly or
// through an encrypted message key, then the payload and its text data). What must hold: no
// crash, no undefined behaviour, and what the client seals under a key opens under it again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "chain/pb/clientmessage.pb.h"
#include "client/jsonutil.h"
#include "client/message.h"
#include "client/records.h"

namespace client = karvel::client;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "client_message_fuzz: %s\n", what);
    std::abort();
  }
}

void Control(const std::string& text) {
  auto parsed = client::jsonutil::Parse(text);
  if (!parsed || !parsed->is_object()) return;
  for (const char* key : {"Result", "result"}) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    client::Node node;
    (void)client::FromJson(*it, node);
    if (it->is_object()) {
      if (const auto* n = client::jsonutil::FindMember(*it, "node")) (void)client::FromJson(*n, node);
    }
  }
}

void Binary(const std::string& frame, const client::SharedKey& key) {
  karvel::chain::pb::ClientMessage cm;
  if (!cm.ParseFromString(frame)) return;
  karvel::chain::pb::InboundMessage in;
  if (!in.ParseFromString(cm.message())) return;
  client::payloads::Message env;
  if (!env.ParseFromString(in.payload())) return;
  std::string plain = env.payload();
  if (env.encrypted()) {
    // As the receive path does: a nonce of 24 bytes for the message key and 24 for the payload
    // when a message key is present, else one nonce.
    const std::string& nonce = env.nonce();
    karvel::Result<std::string> opened = karvel::Fail("none");
    if (!env.encrypted_key().empty()) {
      if (nonce.size() < 24) return;
      auto raw = client::decrypt(env.encrypted_key(), key, nonce.substr(0, 24));
      if (!raw) return;
      client::SharedKey msgKey{};
      std::copy_n(raw->begin(), std::min<size_t>(32, raw->size()), msgKey.begin());
      opened = client::decrypt(env.payload(), msgKey, nonce.substr(24, 24));
    } else {
      opened = client::decrypt(env.payload(), key, nonce.substr(0, std::min<size_t>(nonce.size(), 24)));
    }
    if (!opened) return;
    plain = std::move(*opened);
  }
  client::payloads::Payload payload;
  if (!payload.ParseFromString(plain)) return;
  if (payload.type() == client::payloads::TEXT) {
    client::payloads::TextData td;
    (void)td.ParseFromString(payload.data());
  }
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  client::SharedKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  switch (fdp.ConsumeIntegralInRange(0, 2)) {
    case 0: Control(fdp.ConsumeRemainingBytesAsString()); break;
    case 1: Binary(fdp.ConsumeRemainingBytesAsString(), key); break;
    default: {
      // Sealing and opening: any text, any nonce length.
      std::string plain = fdp.ConsumeRandomLengthString(4096);
      auto sealed = client::encrypt(plain, key);
      Check(sealed.has_value(), "sealing failed");
      auto opened = client::decrypt(sealed->first, key, sealed->second);
      Check(opened.has_value() && *opened == plain, "a sealed payload did not open to itself");
      std::string nonce = fdp.ConsumeRandomLengthString(40);
      (void)client::decrypt(fdp.ConsumeRemainingBytesAsString(), key, nonce);
    }
  }
  return 0;
}
