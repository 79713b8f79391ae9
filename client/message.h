#pragma once
// End-to-end payloads: the received-message record, payload creation, sealing and the envelopes.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "client/config.h"
#include "client/payloads/payloads.pb.h"

namespace karvel::client {

// A payload value: nothing, a text, or bytes.
using PayloadValue = std::variant<std::monostate, std::string, Bytes>;

using SharedKey = std::array<uint8_t, 32>;

// A received end-to-end message.
struct Message {
  std::string Src;
  Bytes Data;
  int32_t Type = 0;
  bool Encrypted = false;
  Bytes MessageID;
  bool NoReply = false;

  awaitable<Status> Reply(PayloadValue value);
  awaitable<Status> ReplyBinary(Bytes data);
  awaitable<Status> ReplyText(std::string text);

  // Set by whoever delivers the message (the client, or a multi-client of its own).
  std::function<awaitable<Status>(PayloadValue)> reply;
};

// A TEXT or BINARY payload; no value fails with "invalid payload type". An empty id becomes 8
// random bytes.
Result<payloads::Payload> newMessagePayload(const PayloadValue& value, const Bytes& messageID, bool noReply);
// A TEXT or BINARY reply, or an ACK for no value.
Result<payloads::Payload> NewReplyPayload(const PayloadValue& value, const Bytes& replyToID);

// XSalsa20-Poly1305 under key with a fresh 24-byte nonce; returns sealed bytes and the nonce.
Result<std::pair<std::string, std::string>> encrypt(const std::string& plain, const SharedKey& key);
// Fails with "decrypt message failed"; a nonce shorter than 24 bytes is padded with zeros.
Result<std::string> decrypt(const std::string& sealed, const SharedKey& key, const std::string& nonce);

}  // namespace karvel::client
