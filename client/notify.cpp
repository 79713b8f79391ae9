#include "client/notify.h"

#include <variant>

#include "base/context.h"
#include "base/log.h"

namespace karvel::client {

awaitable<std::optional<std::shared_ptr<Message>>> OnMessage::Next() { co_return co_await C.Receive(); }

awaitable<std::optional<std::shared_ptr<Message>>> OnMessage::NextWithTimeout(int32_t timeoutMs) {
  if (timeoutMs == 0) co_return co_await C.Receive();
  auto receive = C.Receive();
  auto sleep = SleepFor(std::chrono::milliseconds(timeoutMs));
  auto either = std::move(receive) || std::move(sleep);
  auto r = co_await std::move(either);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

void OnMessage::receive(std::shared_ptr<Message> msg, bool logFull) {
  if (Callback) {
    Callback(std::move(msg));
    return;
  }
  if (!C.TrySend(std::move(msg)) && logFull) log::Println("Message channel full, discarding msg...");
}

awaitable<std::optional<Error>> OnError::Next() { co_return co_await C.Receive(); }

void OnError::receive(const Error& err) {
  if (Callback) {
    Callback(err);
    return;
  }
  if (!C.TrySend(err)) log::Printf("OnError channel full, print error instead: {}", err);
}

awaitable<std::optional<Node>> OnNodeConnect::Next() { co_return co_await C.Receive(); }

void OnNodeConnect::receive(const Node& node) {
  if (Callback) {
    Callback(node);
    return;
  }
  C.TrySend(node);
}

std::unique_ptr<OnMessage> NewOnMessage(Executor ex, std::size_t size, OnMessageFunc cb) {
  return std::make_unique<OnMessage>(ex, size, std::move(cb));
}

std::unique_ptr<OnError> NewOnError(Executor ex, std::size_t size, OnErrorFunc cb) {
  return std::make_unique<OnError>(ex, size, std::move(cb));
}

std::unique_ptr<OnNodeConnect> NewOnNodeConnect(Executor ex) { return std::make_unique<OnNodeConnect>(ex, 1); }

}  // namespace karvel::client
