/*
 * Hands messages, errors and node events to their consumer, either by running a callback at once
 * or by offering them to a bounded channel that coroutines read. Each receive tests the callback
 * first, so a holder that has one gets nothing put in its channel by that path. The three kinds
 * differ in what follows a refused item: a message is logged on request, an error is logged, a
 * node is dropped.
 */
#include "client/notify.h"

#include <variant>

#include <boost/asio/experimental/parallel_group.hpp>

#include "base/context.h"
#include "base/log.h"

namespace karvel::client {

awaitable<std::optional<std::shared_ptr<Message>>> OnMessage::Next() { co_return co_await C.Receive(); }

namespace {

// Waits on the strand that it runs on, so the timer and the receive complete and cancel there. The
// group hands back the receive's result even when the timer fired first, so a message that
// arrives at the deadline is returned rather than lost.
awaitable<std::optional<std::shared_ptr<Message>>> ReceiveWithin(Channel<std::shared_ptr<Message>>* ch,
                                                                   int32_t timeoutMs) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::milliseconds(timeoutMs));
  // Deferred, so neither operation starts until the group is awaited; the first to finish then
  // cancels the other.
  auto receive = asio::co_spawn(ex, ch->Receive(), asio::deferred);
  auto wait = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(wait));
  auto [order, err, msg, timerErr] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timerErr;
  // An exception out of the receive, a cancellation included, is reported as no message, just like
  // a closed channel.
  if (err) co_return std::nullopt;
  co_return std::move(msg);
}

}  // namespace

awaitable<std::optional<std::shared_ptr<Message>>> OnMessage::NextWithTimeout(int32_t timeoutMs) {
  if (timeoutMs == 0) co_return co_await C.Receive();
  auto ex = co_await asio::this_coro::executor;
  // The caller's executor may run on several threads, hence a strand for this one wait. The
  // channel is passed by pointer, so the holder must outlive the wait.
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, ReceiveWithin(&C, timeoutMs), asio::use_awaitable);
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
  // With the capacity of 1 from NewOnNodeConnect, a second node arriving before the first is read
  // is lost and the reader gets the first.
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
