#include "base/task.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "base/one_thread.hpp"

namespace tessavon {

namespace {

// Where a task's steps run one at a time: the executor itself when one
// thread runs it (a strand there would only add a hand-off to every
// completion), else a strand of it.
asio::any_io_executor serial_executor(asio::any_io_executor executor) {
  if (runs_on_one_thread(executor)) return executor;
  return asio::make_strand(std::move(executor));
}

}  // namespace

struct TaskHandle::State {
  explicit State(asio::any_io_executor ex) : serial(serial_executor(std::move(ex))) {}
  asio::any_io_executor serial;
  asio::cancellation_signal signal;  // touched only on `serial`
  WatchSender<bool> ended{false};
};

void TaskHandle::abort() const {
  if (!state_) return;
  asio::dispatch(state_->serial, [state = state_] {
    if (!state->ended.borrow()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::done() const {
  return !state_ || state_->ended.borrow();
}

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto receiver = state_->ended.subscribe();
  while (!receiver.borrow()) {
    if (!co_await receiver.changed()) break;
  }
}

TaskHandle spawn_task(asio::any_io_executor executor, std::string name,
                      std::function<asio::awaitable<void>()> body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(std::move(executor));
  auto state = handle.state_;
  asio::co_spawn(
      state->serial, std::move(body),
      asio::bind_cancellation_slot(
          state->signal.slot(), [state, name = std::move(name)](std::exception_ptr error) {
            if (error) {
              try {
                std::rethrow_exception(error);
              } catch (const boost::system::system_error& e) {
                if (e.code() != asio::error::operation_aborted) {
                  log::get("base::task")->warn("the task {} ended by an error: {}", name, e.what());
                }
              } catch (const std::exception& e) {
                log::get("base::task")->warn("the task {} ended by an error: {}", name, e.what());
              } catch (...) {
                log::get("base::task")->warn("the task {} ended by an unknown error", name);
              }
            }
            state->ended.send(true);
          }));
  return handle;
}

namespace {

// Keeps the body's error for the caller of `on_own_strand` (the task's own
// log line is for tasks that nobody waits for).
asio::awaitable<void> keep_error(std::function<asio::awaitable<void>()> body,
                                 std::shared_ptr<std::exception_ptr> error) {
  try {
    auto run = body();
    co_await std::move(run);
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace

asio::awaitable<void> on_own_strand(std::string name, std::function<asio::awaitable<void>()> body) {
  auto error = std::make_shared<std::exception_ptr>();
  auto kept = [body = std::move(body), error] { return keep_error(body, error); };
  auto executor = co_await asio::this_coro::executor;
  auto task = spawn_task(std::move(executor), std::move(name), std::move(kept));
  bool cancelled = false;
  try {
    co_await task.join();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  if (cancelled) {
    task.abort();
    co_await asio::this_coro::reset_cancellation_state();
    co_await task.join();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (*error) std::rethrow_exception(*error);
}

}  // namespace tessavon
