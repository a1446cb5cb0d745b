#pragma once
// Waiting on a channel and a timer at once without ever losing an item.
// Asio's `operator||` on a channel receive throws away a result when both
// sides finish together, and a receive cancelled while a sender on another
// thread completes it can lose the item too. So the channel's receive here is
// never cancelled: it stays outstanding, its item is kept until the next
// wait, and only the wait for its news races the timer.

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/race.hpp"
#include "base/watch.hpp"

namespace tessavon {

namespace asio = boost::asio;

// What ended a wait: an item, the timer, or the channel closed (and empty).
template <class T>
struct Selected {
  std::optional<T> item;
  bool timed_out = false;
  bool closed = false;
};

// Which source a wait looks at first when both are ready (callers that must
// not starve either side pick at random at each wait).
enum class FirstLook { Channel, Timer };

// The receiving side of one channel (signature void(error_code, T)) for a
// task that also waits on a timer. One task uses it at a time. An item
// received after the reader is dropped is lost, so keep it as long as the
// channel is read.
template <class T, class Channel>
class ChannelSelect {
 public:
  explicit ChannelSelect(Channel& channel)
      : channel_(channel), shared_(std::make_shared<Shared>()) {}

  // Takes the next item if one is ready or arrives before `timer` fires
  // (the timer's expiry is the caller's); otherwise reports the timer or a
  // closed, empty channel. A cancelled task gets operation_aborted thrown.
  asio::awaitable<Selected<T>> next(asio::steady_timer& timer,
                                    FirstLook first = FirstLook::Channel) {
    Selected<T> out;
    auto timer_due = [&] { return timer.expiry() <= asio::steady_timer::clock_type::now(); };
    if (first == FirstLook::Timer && timer_due()) {
      out.timed_out = true;
      co_return out;
    }
    auto news = shared_->news.subscribe();
    if (take(out)) co_return out;
    if (timer_due()) {
      out.timed_out = true;
      co_return out;
    }
    start_receive();

    auto news_wait = [&news] { return news.async_wait_change(asio::use_awaitable); };
    auto timer_wait = [&timer] { return timer.async_wait(asio::as_tuple(asio::use_awaitable)); };
    auto raced = co_await race(news_wait, timer_wait);
    if (take(out)) co_return out;
    if (raced.second && !std::get<0>(*raced.second)) {
      out.timed_out = true;
      co_return out;
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  struct Shared {
    std::mutex lock;
    std::optional<T> item;
    bool closed = false;
    bool receiving = false;  // a receive is outstanding
    std::uint64_t arrivals = 0;
    WatchSender<std::uint64_t> news{0};
  };

  // Moves a kept item (or the channel's next ready one) into `out`.
  bool take(Selected<T>& out) {
    {
      std::lock_guard guard(shared_->lock);
      if (shared_->item) {
        out.item = std::move(shared_->item);
        shared_->item.reset();
        return true;
      }
      if (shared_->closed) {
        out.closed = true;
        return true;
      }
      if (shared_->receiving) return false;
    }
    bool closed = false;
    channel_.try_receive([&](boost::system::error_code ec, T value) {
      if (!ec) {
        out.item.emplace(std::move(value));
      } else {
        closed = true;
      }
    });
    if (closed) {
      std::lock_guard guard(shared_->lock);
      shared_->closed = true;
      out.closed = true;
      return true;
    }
    return out.item.has_value();
  }

  void start_receive() {
    {
      std::lock_guard guard(shared_->lock);
      if (shared_->receiving) return;
      shared_->receiving = true;
    }
    channel_.async_receive([shared = shared_](boost::system::error_code ec, T value) {
      std::lock_guard guard(shared->lock);
      shared->receiving = false;
      if (!ec) {
        shared->item.emplace(std::move(value));
      } else {
        shared->closed = true;  // closed, or the channel itself was cancelled
      }
      shared->news.send(++shared->arrivals);
    });
  }

  Channel& channel_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessavon
