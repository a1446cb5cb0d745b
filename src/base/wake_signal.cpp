#include "base/wake_signal.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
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
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    auto aborted = std::make_shared<bool>(false);  // touched only in strand_
    // A cancelled task ends its wait at once rather than at its time-out.
    // The slot's handler holds the timer and a copy of the strand, never the
    // signal itself, so a late emit after the wait ended touches nothing gone.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand = strand_, timer, aborted](asio::cancellation_type) {
        asio::dispatch(strand, [timer, aborted] {
          *aborted = true;
          timer->cancel();
        });
      });
    }
    asio::dispatch(strand_, [this, timeout, resume, timer, aborted, slot,
                             handler = std::move(handler)]() mutable {
      const auto now = std::chrono::steady_clock::now();
      if (*aborted) {
        timer->expires_at(now);  // cancelled before the wait began
      } else if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
        timer->expires_at(std::chrono::steady_clock::time_point::max());
      } else {
        timer->expires_at(now + timeout);
      }
      waiters_.push_back(timer);
      // Completes in the strand: cancelled by `signal` or by the task's
      // cancellation, or run out.
      timer->async_wait([this, timer, aborted, resume, slot,
                         handler = std::move(handler)](boost::system::error_code ec) mutable {
        std::erase(waiters_, timer);
        const boost::system::error_code outcome =
            *aborted ? make_error_code(asio::error::operation_aborted)
                     : boost::system::error_code{};
        const bool woken = !*aborted && ec == asio::error::operation_aborted;
        // The task goes on on its own executor, never inside the strand;
        // the slot is let go of there, where it was taken.
        asio::post(resume, [handler = std::move(handler), slot, outcome, woken]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(handler)(outcome, woken);
        });
      });
    });
  };
  const bool woken = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                   void(boost::system::error_code, bool)>(
      std::move(initiation), asio::use_awaitable);
  co_return woken;
}

void WakeSignal::signal() {
  asio::post(strand_, [this] {
    for (auto& timer : waiters_) timer->cancel();
  });
}

}  // namespace tessavon
