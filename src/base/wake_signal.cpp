#include "base/wake_signal.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessavon {

WakeSignal::WakeSignal(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {}

asio::awaitable<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  auto resume = co_await asio::this_coro::executor;
  // The initiation is a named local: GCC 12 destroys a capturing lambda that
  // is written inside a co_await expression twice, and this one holds a copy
  // of the caller's executor (a strand's shared executor, released once too
  // often, was freed while the task still ran on it).
  auto initiation = [this, timeout, resume](auto handler) {
    asio::dispatch(strand_, [this, timeout, resume, handler = std::move(handler)]() mutable {
      auto timer = std::make_shared<asio::steady_timer>(strand_);
      const auto now = std::chrono::steady_clock::now();
      if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
        timer->expires_at(std::chrono::steady_clock::time_point::max());
      } else {
        timer->expires_at(now + timeout);
      }
      waiters_.push_back(timer);
      // Completes in the strand: cancelled by `signal`, or run out.
      timer->async_wait([this, timer, resume,
                         handler = std::move(handler)](boost::system::error_code ec) mutable {
        std::erase(waiters_, timer);
        const bool woken = ec == asio::error::operation_aborted;
        // The task goes on on its own executor, never inside the strand.
        asio::post(resume,
                   [handler = std::move(handler), woken]() mutable { std::move(handler)(woken); });
      });
    });
  };
  const bool woken = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiation), asio::use_awaitable);
  co_return woken;
}

void WakeSignal::signal() {
  asio::post(strand_, [this] {
    for (auto& timer : waiters_) timer->cancel();
  });
}

}  // namespace tessavon
