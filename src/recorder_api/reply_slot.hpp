#pragma once
// A one-shot reply: the recorder answers a command exactly once through the
// slot that came with it, and the sender waits on the other end. A slot
// dropped without an answer (the recorder stopped while handling) wakes the
// waiting sender with "no answer".
//
// A slot may be answered from any thread (the main thread, once WebKit has
// finished a job) and later than the waiting sender's run time lives. The
// wait is therefore held by its run time, as any of its operations is: a
// timer that never fires keeps it, and when the run time shuts down the
// timer's handler is destroyed unrun and lets go of the sender unresumed, so
// an answer that comes later posts nothing to a run time that is gone.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tessavon {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct ReplyState {
  std::mutex lock;
  bool done = false;        // answered or dropped
  std::optional<T> answer;  // none when dropped
  std::optional<asio::any_completion_handler<void(std::optional<T>)>> waiter;
  asio::any_io_executor waiter_executor;
  // The waiter's hold on its run time: its wait never ends by itself; it is
  // cancelled once the waiter has been handed its answer.
  std::shared_ptr<asio::steady_timer> hold;

  // Call these with `lock` held; a waiting sender resumes on its executor.
  // With the waiter there, so is its hold, and the run time still runs or
  // is shutting down: it has not reached the hold yet.
  void give(T value) {
    done = true;
    if (!waiter) {
      answer.emplace(std::move(value));
      return;
    }
    auto handler = take_waiter();
    asio::post(waiter_executor, [handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::optional<T>(std::move(value)));
    });
  }
  void drop() {
    done = true;
    if (!waiter) return;
    auto handler = take_waiter();
    asio::post(waiter_executor, [handler = std::move(handler)]() mutable {
      std::move(handler)(std::optional<T>());
    });
  }

 private:
  asio::any_completion_handler<void(std::optional<T>)> take_waiter() {
    auto handler = std::move(*waiter);
    waiter.reset();
    // Cancelled on the run time, never here: this may be another thread (the
    // main thread) while the run time shuts down.
    const asio::any_io_executor run_time = hold->get_executor();
    asio::post(run_time, [timer = std::move(hold)] { timer->cancel(); });
    return handler;
  }
};

// The handler of a waiter's hold. Run (cancelled), it has done its part;
// destroyed unrun, its run time is shutting down: the waiter is let go with
// it, never resumed, and the slot is done.
template <class T>
struct ReplyHold {
  std::shared_ptr<ReplyState<T>> state;
  bool ran = false;

  explicit ReplyHold(std::shared_ptr<ReplyState<T>> s) : state(std::move(s)) {}
  ReplyHold(ReplyHold&& other) noexcept : state(std::move(other.state)), ran(other.ran) {}
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;
  ReplyHold& operator=(ReplyHold&&) = delete;
  ~ReplyHold() {
    if (!state || ran) return;  // moved from, or done its part
    // Destroyed after the lock is let go: the waiting task's frames go with it.
    std::optional<asio::any_completion_handler<void(std::optional<T>)>> dropped;
    std::shared_ptr<asio::steady_timer> timer;
    std::lock_guard guard(state->lock);
    state->done = true;
    dropped = std::move(state->waiter);
    state->waiter.reset();
    timer = std::move(state->hold);
  }

  void operator()(boost::system::error_code) { ran = true; }
};

}  // namespace detail

// The recorder's end: move-only, answered at most once.
template <class T>
class ReplySlot {
 public:
  explicit ReplySlot(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySlot(ReplySlot&&) noexcept = default;
  ReplySlot& operator=(ReplySlot&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() { drop(); }

  // Answers the sender. A sender that is gone no longer hears it.
  void answer(T value) && {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard guard(state->lock);
    if (!state->done) state->give(std::move(value));
  }

 private:
  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard guard(state->lock);
    if (!state->done) state->drop();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

// The sender's end.
template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  // Waits for the answer without a time limit; none when the slot was
  // dropped unanswered. Call once.
  asio::awaitable<std::optional<T>> wait() {
    // A named initiation and a named result: GCC 12 destroys the captures
    // of a lambda in `co_return co_await` twice.
    Initiation initiation{state_};
    std::optional<T> answer =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
            std::move(initiation), asio::use_awaitable);
    co_return answer;
  }

 private:
  struct Initiation {
    std::shared_ptr<detail::ReplyState<T>> state;

    template <class Handler>
    void operator()(Handler handler) const {
      auto ex = asio::get_associated_executor(handler, asio::system_executor());
      std::lock_guard guard(state->lock);
      if (state->done) {
        asio::post(ex, [handler = std::move(handler), value = std::move(state->answer)]() mutable {
          std::move(handler)(std::move(value));
        });
        return;
      }
      state->waiter_executor = ex;
      state->waiter.emplace(std::move(handler));
      state->hold = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      state->hold->async_wait(detail::ReplyHold<T>(state));
    }
  };

  std::shared_ptr<detail::ReplyState<T>> state_;
};

// A new slot and the end that waits on it.
template <class T>
std::pair<ReplySlot<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySlot<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace tessavon
