#pragma once
// A bounded queue between plain threads: a send never waits (a full queue
// refuses the item and the sender counts it), the receiver waits a bounded
// time for the next item. Senders are counted: when the last one is dropped,
// or `close()` is called, the receiver takes what is left and then sees the
// end. Nothing queued is lost by the end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/counted_sender.hpp"

namespace tessavon {

namespace detail {

template <class T>
struct BlockQueueState {
  explicit BlockQueueState(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<T> items;
  std::atomic<std::size_t> senders{0};
  bool closed = false;
  bool receiver_gone = false;

  void last_sender_gone() {
    // Taken once, so that a receiver between its look and its wait hears it.
    { std::lock_guard guard(lock); }
    changed.notify_all();
  }
};

}  // namespace detail

template <class T>
class BlockSender {
 public:
  BlockSender() = default;
  explicit BlockSender(std::shared_ptr<detail::BlockQueueState<T>> state)
      : handle_(std::move(state)) {}

  // Queues `item` without waiting; false when the queue is full, closed or
  // has no receiver (the item is dropped).
  bool try_send(T item) {
    auto* state = handle_.get();
    if (!state) return false;
    {
      std::lock_guard guard(state->lock);
      if (state->closed || state->receiver_gone) return false;
      if (state->items.size() >= state->capacity) return false;
      state->items.push_back(std::move(item));
    }
    state->changed.notify_one();
    return true;
  }

  // Ends the queue for every sender: the receiver takes what is queued and
  // then sees the end, even while other copies of this sender live.
  void close() {
    auto* state = handle_.get();
    if (!state) return;
    {
      std::lock_guard guard(state->lock);
      state->closed = true;
    }
    state->changed.notify_all();
  }

 private:
  CountedSender<detail::BlockQueueState<T>> handle_;
};

template <class T>
class BlockReceiver {
 public:
  BlockReceiver() = default;
  explicit BlockReceiver(std::shared_ptr<detail::BlockQueueState<T>> state)
      : state_(std::move(state)) {}
  BlockReceiver(BlockReceiver&&) noexcept = default;
  BlockReceiver& operator=(BlockReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BlockReceiver() { release(); }

  struct Next {
    enum class Kind { Item, TimedOut, Ended };
    Kind kind = Kind::Ended;
    std::optional<T> item;
  };

  // The oldest item, waiting at most `wait` for one; `Ended` once the queue
  // is closed (or every sender is gone) and empty.
  Next receive_for(std::chrono::milliseconds wait) {
    std::unique_lock guard(state_->lock);
    auto ready = [&] { return !state_->items.empty() || ended_locked(); };
    if (!state_->changed.wait_for(guard, wait, ready)) return {Next::Kind::TimedOut, std::nullopt};
    if (state_->items.empty()) return {Next::Kind::Ended, std::nullopt};
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return {Next::Kind::Item, std::move(item)};
  }

  // The oldest item, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard guard(state_->lock);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

 private:
  bool ended_locked() const { return state_->closed || state_->senders == 0; }
  void release() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->receiver_gone = true;
    state_->items.clear();
  }

  std::shared_ptr<detail::BlockQueueState<T>> state_;
};

// A new queue that holds at most `capacity` items.
template <class T>
std::pair<BlockSender<T>, BlockReceiver<T>> make_block_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::BlockQueueState<T>>(capacity);
  return {BlockSender<T>(state), BlockReceiver<T>(state)};
}

}  // namespace tessavon
