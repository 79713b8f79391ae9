#include "base/task.h"

#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace karvel {

namespace {

void LogTaskEnd(const std::string& name, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;  // cancelled: its normal end
    log::Printf("task {} ended with an exception: {}", EscapeForLog(name), EscapeForLog(se.what()));
  } catch (const std::exception& ex) {
    log::Printf("task {} ended with an exception: {}", EscapeForLog(name), EscapeForLog(ex.what()));
  } catch (...) {
    log::Printf("task {} ended with an unknown exception", EscapeForLog(name));
  }
}

using Signal = asio::experimental::concurrent_channel<void(ErrorCode)>;

}  // namespace

void Spawn(Executor ex, awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) { LogTaskEnd(name, e); });
}

struct TaskGroup::State {
  struct Task {
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  mutable std::mutex mu;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Task> tasks;
  std::vector<std::shared_ptr<Signal>> waiters;
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Cancel(); }

void TaskGroup::Spawn(Executor ex, awaitable<void> task, std::string name) {
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) return;
  uint64_t id = s_->next_id++;
  // A strand given is the task's strand already: one of its own on top would only add a hop
  // through both queues to every resumption.
  Strand strand = ex.target<Strand>() != nullptr ? *ex.target<Strand>() : asio::make_strand(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  s_->tasks.emplace(id, State::Task{strand, signal});
  auto done = [s = s_, id, name = std::move(name)](std::exception_ptr e) {
    LogTaskEnd(name, e);
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lk(s->mu);
      s->tasks.erase(id);
      if (s->tasks.empty()) wake.swap(s->waiters);
    }
    for (auto& w : wake) w->try_send(ErrorCode{});
  };
  // Started from the strand so that the slot is bound before any cancellation can be posted.
  asio::post(strand, [strand, signal, task = std::move(task), done = std::move(done)]() mutable {
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  });
}

void TaskGroup::Cancel() {
  std::lock_guard lk(s_->mu);
  s_->cancelled = true;
  for (auto& [id, t] : s_->tasks) {
    asio::post(t.strand, [signal = t.signal] { signal->emit(asio::cancellation_type::all); });
  }
}

bool TaskGroup::Cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

namespace {

// The frame takes the group's state when called, not when first run: a frame may be started after
// its group is gone, and an io_context shutting down destroys waiting frames in no set order, the
// group's owner's before theirs.
awaitable<void> WaitOn(std::shared_ptr<TaskGroup::State> s) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Signal>(ex, 1);
  {
    std::lock_guard lk(s->mu);
    if (s->tasks.empty()) co_return;
    s->waiters.push_back(w);
  }
  // Leaves the list also when the frame is destroyed without resuming.
  struct Leave {
    std::shared_ptr<TaskGroup::State> s;
    std::shared_ptr<Signal> w;
    ~Leave() {
      std::lock_guard lk(s->mu);
      std::erase(s->waiters, w);
    }
  } leave{s, w};
  co_await w->async_receive(use_tuple);
}

}  // namespace

awaitable<void> TaskGroup::Wait() { return WaitOn(s_); }

awaitable<void> TaskGroup::CancelAndWait() {
  Cancel();
  co_await Wait();
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lk(s_->mu);
  return s_->tasks.size();
}

}  // namespace karvel
