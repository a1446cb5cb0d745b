#include "base/task.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"

namespace tessavon {

struct TaskHandle::State {
  explicit State(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on the strand
  WatchSender<bool> ended{false};
};

void TaskHandle::abort() const {
  if (!state_) return;
  asio::dispatch(state_->strand, [state = state_] {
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
      state->strand, std::move(body),
      asio::bind_cancellation_slot(
          state->signal.slot(), [state, name = std::move(name)](std::exception_ptr error) {
            if (error) {
              try {
                std::rethrow_exception(error);
              } catch (const boost::system::system_error& e) {
                if (e.code() != asio::error::operation_aborted) {
                  log::get("task")->warn("the task {} ended by an error: {}", name, e.what());
                }
              } catch (const std::exception& e) {
                log::get("task")->warn("the task {} ended by an error: {}", name, e.what());
              } catch (...) {
                log::get("task")->warn("the task {} ended by an unknown error", name);
              }
            }
            state->ended.send(true);
          }));
  return handle;
}

}  // namespace tessavon
