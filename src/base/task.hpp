#pragma once
// Cancellable tasks: a coroutine spawned on its own strand with a
// cancellation signal, so that its owner can abort it (every pending await
// then ends with operation_aborted) and wait until it has ended.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/watch.hpp"

namespace tessavon {

namespace asio = boost::asio;

class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to end: terminal cancellation is emitted on the task's own
  // strand. A task that has ended ignores it. Safe from any thread.
  void abort() const;

  // Whether the task has ended (normally, by an error or by abort).
  bool done() const;

  // Waits until the task has ended. A handle of no task is done at once.
  asio::awaitable<void> join() const;

  bool valid() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn_task(asio::any_io_executor, std::string,
                               std::function<asio::awaitable<void>()>);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts `body()` as a task named `name` (logged if it ends by an error), on
// a strand of `executor`, or on it when one thread runs it (the audio loop).
TaskHandle spawn_task(asio::any_io_executor executor, std::string name,
                      std::function<asio::awaitable<void>()> body);

// Runs `body()` as a task on a strand of its own (of the caller's executor;
// on the audio loop, the loop) and waits until it has ended, so that its
// waits never resume it on one thread while still being started on another.
// The body's error is thrown here. A cancellation of the caller aborts the
// task, waits for its end and then throws operation_aborted.
asio::awaitable<void> on_own_strand(std::string name, std::function<asio::awaitable<void>()> body);

}  // namespace tessavon
