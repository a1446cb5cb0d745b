#pragma once
// A watched value: one sender writes it, any number of receivers read the
// newest value and can wait for the next change. When the sender is dropped
// the watch is closed and every waiting receiver wakes up.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessavon {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct WatchState {
  struct Handler {
    asio::any_io_executor executor;  // where the waiting task resumes
    asio::any_completion_handler<void(boost::system::error_code)> fn;
  };

  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex lock;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::uint64_t next_waiter = 0;
  std::map<std::uint64_t, Handler> waiters;

  static void complete(Handler handler, boost::system::error_code ec) {
    auto ex = handler.executor;
    asio::post(ex, [fn = std::move(handler.fn), ec]() mutable { std::move(fn)(ec); });
  }

  // Wakes every waiter; call with `lock` held, the handlers run later on their executors.
  void wake_all() {
    auto woken = std::move(waiters);
    waiters.clear();
    for (auto& [id, handler] : woken) complete(std::move(handler), {});
  }
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(current_version()) {}

  // A copy of the newest value; it does not count as seen.
  T borrow() const {
    std::lock_guard guard(state_->lock);
    return state_->value;
  }

  // A copy of the newest value, which now counts as seen.
  T borrow_and_update() {
    std::lock_guard guard(state_->lock);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value arrived that this receiver has not seen.
  bool has_changed() const {
    std::lock_guard guard(state_->lock);
    return state_->version != seen_;
  }

  bool closed() const {
    std::lock_guard guard(state_->lock);
    return state_->closed;
  }

  // Waits until a value this receiver has not seen arrives (true, and the
  // value counts as seen) or the sender is gone (false). Returns at once when
  // such a value is already there. Honours the task's cancellation.
  asio::awaitable<bool> changed() {
    while (true) {
      {
        std::lock_guard guard(state_->lock);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
      }
      co_await wait_once();
    }
  }

 private:
  std::uint64_t current_version() const {
    std::lock_guard guard(state_->lock);
    return state_->version;
  }

  asio::awaitable<void> wait_once() { co_await async_wait_change(asio::use_awaitable); }

 public:
  // A plain asynchronous operation (not a coroutine) that completes with
  // (error_code) at the next send or close, or at once when one happened
  // since this receiver last saw a value; it marks nothing as seen.
  // Cancellation completes it with operation_aborted. For races in a
  // parallel group, where a spawned coroutine cancelled before it first
  // runs would end the program (Asio 1.81).
  template <class Token>
  auto async_wait_change(Token&& token) {
    auto state = state_;
    auto seen = seen_;
    // A named initiation: GCC 12 may destroy a capturing temporary twice
    // when it is written inside the co_await expression.
    auto initiation = [state, seen](auto handler) {
      std::lock_guard guard(state->lock);
      asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
      typename detail::WatchState<T>::Handler waiter{std::move(ex), std::move(handler)};
      if (state->version != seen || state->closed) {
        detail::WatchState<T>::complete(std::move(waiter), {});
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(waiter.fn);
      auto id = state->next_waiter++;
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type) {
          auto s = weak.lock();
          if (!s) return;
          std::lock_guard inner(s->lock);
          auto it = s->waiters.find(id);
          if (it == s->waiters.end()) return;
          auto h = std::move(it->second);
          s->waiters.erase(it);
          detail::WatchState<T>::complete(std::move(h), asio::error::operation_aborted);
        });
      }
      state->waiters.emplace(id, std::move(waiter));
    };
    return asio::async_initiate<Token, void(boost::system::error_code)>(std::move(initiation),
                                                                        token);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T value) {
    std::lock_guard guard(state_->lock);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all();
  }

  // Changes the value in place with `fn(T&)`; wakes the receivers when `fn` returns true.
  template <class F>
  void modify(F&& fn) {
    std::lock_guard guard(state_->lock);
    if (std::forward<F>(fn)(state_->value)) {
      ++state_->version;
      state_->wake_all();
    }
  }

  T borrow() const {
    std::lock_guard guard(state_->lock);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    state_->wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A sender and a first receiver of a new watch holding `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace tessavon
