#pragma once
// The counted sending end every channel of the program is built on (the
// queue between plain threads, the unbounded channel between tasks, the
// recorder's commands): each copy holds one count in the shared state, and
// when the last copy is let go the state hears it once, through
// `last_sender_gone()`, so that its receiver takes what is queued and then
// sees the end.
//
// The state has `std::atomic<std::size_t> senders` (0 when made: the first
// handle takes the first count) and `void last_sender_gone()`, which is
// called without any lock of the handle's; a state whose receiver waits on
// a condition variable takes its lock there before it notifies.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace tessavon {

template <class State>
class CountedSender {
 public:
  CountedSender() = default;
  // A new count in `state` (nothing for none).
  explicit CountedSender(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (state_) state_->senders.fetch_add(1);
  }
  CountedSender(const CountedSender& other) : CountedSender(other.state_) {}
  CountedSender& operator=(const CountedSender& other) {
    if (this != &other) {
      auto state = other.state_;
      if (state) state->senders.fetch_add(1);
      release();
      state_ = std::move(state);
    }
    return *this;
  }
  CountedSender(CountedSender&& other) noexcept : state_(std::move(other.state_)) {}
  CountedSender& operator=(CountedSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~CountedSender() { release(); }

  // The shared state (none for an empty handle).
  State* get() const { return state_.get(); }
  const std::shared_ptr<State>& shared() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void release() {
    auto state = std::move(state_);
    if (state && state->senders.fetch_sub(1) == 1) state->last_sender_gone();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessavon
