#pragma once
// Starting coroutines so that no exception is lost and every task has an owner that can cancel it
// and wait for it.
#include <cstddef>
#include <memory>
#include <string>

#include "base/asio.h"

namespace karvel {

// Starts a task nobody waits for; an exception it ends with is logged, escaped.
void Spawn(Executor ex, awaitable<void> task, std::string name = {});

// The tasks of one owner. Each task runs on a strand: the given one when it is a strand, else one
// of its own over the given executor. Cancellation is delivered on that strand, never from a
// foreign thread.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();  // cancels what still runs; does not wait
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A task spawned after Cancel is not started.
  void Spawn(Executor ex, awaitable<void> task, std::string name = {});
  void Cancel();
  bool Cancelled() const;
  // Completes when no task of the group runs.
  awaitable<void> Wait();
  awaitable<void> CancelAndWait();
  std::size_t Size() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace karvel
