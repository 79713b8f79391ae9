#pragma once
// Notification holders for received messages, errors and node connections. Delivery never waits:
// a full channel drops the new item. When a callback is set it is called on the delivering thread
// instead of using the channel. Only the holder's owner closes the channel, and it makes sure no
// delivery runs at that moment.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/asio.h"
#include "base/channel.h"
#include "base/error.h"
#include "client/records.h"

namespace karvel::client {

// A received end-to-end message; defined with the message path.
struct Message;

using OnMessageFunc = std::function<void(std::shared_ptr<Message>)>;
using OnErrorFunc = std::function<void(const Error&)>;
using OnNodeConnectFunc = std::function<void(const Node&)>;

class OnMessage {
 public:
  OnMessage(Executor ex, std::size_t size, OnMessageFunc cb = {}) : C(ex, size), Callback(std::move(cb)) {}

  // The next message; none once the channel is closed and drained.
  awaitable<std::optional<std::shared_ptr<Message>>> Next();
  // As Next, but any timeout other than 0 gives up after that many milliseconds.
  awaitable<std::optional<std::shared_ptr<Message>>> NextWithTimeout(int32_t timeoutMs);
  // Offers without waiting; a full channel drops the message (logged when logFull is set).
  void receive(std::shared_ptr<Message> msg, bool logFull);
  void Close() { C.Close(); }

  Channel<std::shared_ptr<Message>> C;
  OnMessageFunc Callback;
};

class OnError {
 public:
  OnError(Executor ex, std::size_t size, OnErrorFunc cb = {}) : C(ex, size), Callback(std::move(cb)) {}

  awaitable<std::optional<Error>> Next();
  // Offers without waiting; a refused error is logged instead.
  void receive(const Error& err);
  void close() { C.Close(); }
  void Close() { C.Close(); }

  Channel<Error> C;
  OnErrorFunc Callback;
};

class OnNodeConnect {
 public:
  OnNodeConnect(Executor ex, std::size_t size, OnNodeConnectFunc cb = {})
      : C(ex, size), Callback(std::move(cb)) {}

  awaitable<std::optional<Node>> Next();
  // Offers without waiting; a refused node is dropped silently.
  void receive(const Node& node);
  void Close() { C.Close(); }

  Channel<Node> C;
  OnNodeConnectFunc Callback;
};

std::unique_ptr<OnMessage> NewOnMessage(Executor ex, std::size_t size, OnMessageFunc cb = {});
std::unique_ptr<OnError> NewOnError(Executor ex, std::size_t size, OnErrorFunc cb = {});
// Capacity 1, no callback: what a Client uses.
std::unique_ptr<OnNodeConnect> NewOnNodeConnect(Executor ex);

}  // namespace karvel::client
