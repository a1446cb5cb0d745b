#pragma once
// An unbounded channel between tasks: a send never waits, so the task that
// sends is never slowed by the one that reads. Senders are counted: when the
// last one is dropped the receiver takes what is left and then sees the end.
// When the receiver is dropped every later send fails.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/counted_sender.hpp"
#include "base/wake_up.hpp"

namespace tessavon {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct UnboundedState {
  explicit UnboundedState(asio::any_io_executor executor) : bell(std::move(executor), 1) {}

  std::mutex lock;
  std::deque<T> items;
  std::atomic<std::size_t> senders{0};
  bool receiver_gone = false;
  // Rung after every send and when the last sender goes; one ring is kept
  // while nobody waits, so no wake-up is lost between a check and a wait.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;

  void last_sender_gone() {
    bool ring = false;
    {
      std::lock_guard guard(lock);
      // Nobody listens once the receiver is gone: the bell stays untouched.
      ring = !receiver_gone;
    }
    if (ring) send_wake_up(bell, boost::system::error_code{});
  }
};

}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state)
      : handle_(std::move(state)) {}

  // Queues `item` at once; false when the receiver is gone (the item is dropped).
  bool send(T item) {
    auto* state = handle_.get();
    if (!state) return false;
    {
      std::lock_guard guard(state->lock);
      if (state->receiver_gone) return false;
      state->items.push_back(std::move(item));
    }
    send_wake_up(state->bell, boost::system::error_code{});
    return true;
  }

 private:
  CountedSender<detail::UnboundedState<T>> handle_;
};

template <class T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state)
      : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { release(); }

  // The oldest queued item, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard guard(state_->lock);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // True once every sender is gone and nothing is left to take.
  bool finished() const {
    std::lock_guard guard(state_->lock);
    return state_->items.empty() && state_->senders == 0;
  }

  // The oldest item, waiting for one; none once every sender is gone and
  // the queue is empty. Honours the task's cancellation (operation_aborted
  // is thrown).
  asio::awaitable<std::optional<T>> receive() {
    while (true) {
      if (auto item = try_receive()) co_return item;
      if (finished()) co_return std::nullopt;
      auto [ec] = co_await state_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->receiver_gone = true;
    state_->items.clear();
  }

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

// A new channel whose receiver waits on `executor`'s side.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel(
    asio::any_io_executor executor) {
  auto state = std::make_shared<detail::UnboundedState<T>>(std::move(executor));
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace tessavon
