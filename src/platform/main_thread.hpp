#pragma once
// The one hop to the main thread, where the desktop's event loop runs and
// everything that touches windows, the tray or web views must happen.
// `run_on_main` only queues a job. `on_main` (for a task of the run time)
// and `wait_on_main` (for a thread that may block: the blocking pool, a
// destructor) carry a job there and give its result, within a bound.
//
// The bound is on the job's start: a job the main loop has not begun when the
// bound passes (the loop is busy, or has ended) never runs, and the caller
// gets a failure; a job that has begun is waited for to its end. So a caller
// never hears "failed" of a job that went on to run after all.
//
// A busy main loop is no refusal: a step the user asked for (a shortcut to
// hold, a window to open for a moment) waits for it as long as it takes,
// with `wait_on_main(ending, fn)`, whose wait ends only when its owner ends
// (the App, as it stops the run time), never on a clock.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tessavon::platform {

// Queues `fn` to run on the main thread's event loop and returns at once.
// Safe from any thread. What is queued after the loop has ended never runs.
void run_on_main(std::function<void()> fn);

// Whether the calling thread runs the main loop now.
bool on_main_thread();

// Runs `tick` on the main thread every `interval` until it returns false.
// Safe from any thread; nothing runs after the main loop has ended.
void every_on_main(std::chrono::milliseconds interval, std::function<bool()> tick);

// What a hop gives: `Result<R>` for a job returning R (`Status` for void); a
// job that already returns a Result is not wrapped again.
template <class F>
using MainResult = BlockingResult<F>;

namespace detail {

// The sentence of a hop whose job the main loop did not begin in time.
std::string main_loop_late(std::chrono::milliseconds bound);

// Runs `fn` on this thread and gives its result; an exception becomes the
// error (none may cross into GLib's loop).
template <class F>
MainResult<F> run_job(F& fn) {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return MainResult<F>{};
    } else {
      return MainResult<F>(fn());
    }
  } catch (const std::exception& e) {
    return internal(fmt::format("the main-thread job failed: {}", e.what()));
  } catch (...) {
    return internal("the main-thread job failed by an unknown error");
  }
}

}  // namespace detail

// Runs `fn()` on the main thread and resumes the calling task on its own
// executor with the result; it never blocks a worker of the run time. A job
// the main loop has not begun within `bound` never runs: the task resumes
// with a failure (a reason for the log). A cancellation of the task resumes
// it at once with operation_aborted; a job not begun by then never runs.
template <class F>
auto on_main(std::chrono::milliseconds bound, F fn) -> asio::awaitable<MainResult<F>> {
  using Out = MainResult<F>;
  auto resume = co_await asio::this_coro::executor;
  // A named initiation: GCC 12 destroys a capturing lambda that is written
  // inside a co_await expression twice.
  auto initiation = [bound, resume, fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    // The task's handler, taken by whichever ends the wait first: the job's
    // end, the bound, the task's cancellation, or the run time's shutdown.
    struct Waiting {
      Waiting(const asio::any_io_executor& executor, Handler h)
          : resume(executor), timer(asio::make_strand(executor)), handler(std::move(h)) {}
      // Hands the task its answer; under the lock, so that the run time
      // cannot be shut down between the look and the post.
      void finish(boost::system::error_code ec, std::optional<Out> out) {
        std::lock_guard guard(lock);
        if (!handler) return;
        asio::post(resume, [h = std::move(*handler), ec, out = std::move(out)]() mutable {
          std::move(h)(ec, std::move(out));
        });
        handler.reset();
      }
      asio::any_io_executor resume;
      asio::steady_timer timer;  // on its own strand, where it is also cancelled
      std::mutex lock;
      bool begun = false;              // under lock: the job began, or never will
      std::optional<Handler> handler;  // under lock
    };
    // The bound's handler. It is also the hop's hold on the run time: when
    // the run time shuts down it is destroyed unrun and the task's handler
    // goes with it, so a job that the main loop begins later finds nobody
    // to answer (and never posts to a run time that is gone).
    struct Expiry {
      std::shared_ptr<Waiting> waiting;
      std::chrono::milliseconds bound;
      bool ran = false;
      void operator()(boost::system::error_code ec) {
        ran = true;
        if (ec) return;  // the job ended first
        {
          std::lock_guard guard(waiting->lock);
          if (waiting->begun) return;
          waiting->begun = true;  // it must never begin now
        }
        waiting->finish({}, Out(internal(detail::main_loop_late(bound))));
      }
      Expiry(std::shared_ptr<Waiting> w, std::chrono::milliseconds b)
          : waiting(std::move(w)), bound(b) {}
      Expiry(Expiry&& other) noexcept
          : waiting(std::move(other.waiting)), bound(other.bound), ran(other.ran) {}
      // Destroyed unrun: the run time is shutting down.
      ~Expiry() {
        if (!waiting || ran) return;  // moved from, or done its part
        std::optional<Handler> dropped;
        std::lock_guard guard(waiting->lock);
        waiting->begun = true;
        if (waiting->handler) dropped.emplace(std::move(*waiting->handler));
        waiting->handler.reset();
      }
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiting = std::make_shared<Waiting>(resume, std::move(handler));
    waiting->timer.expires_after(bound);
    waiting->timer.async_wait(Expiry(waiting, bound));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiting>(waiting)](asio::cancellation_type) {
        auto w = weak.lock();
        if (!w) return;
        {
          std::lock_guard guard(w->lock);
          w->begun = true;  // a job not begun yet never begins
        }
        w->finish(asio::error::operation_aborted, std::nullopt);
      });
    }
    // The main loop's job holds the hop weakly: the timer inside it belongs
    // to the run time, so the hop must go with the run time (through the
    // bound's handler), never later on the main thread.
    run_on_main([weak = std::weak_ptr<Waiting>(waiting), fn = std::move(fn)]() mutable {
      auto waiting = weak.lock();
      if (!waiting) return;  // the run time has ended
      {
        std::lock_guard guard(waiting->lock);
        if (waiting->begun) return;  // given up
        waiting->begun = true;
      }
      Out out = detail::run_job(fn);
      waiting->finish({}, std::move(out));
      asio::post(waiting->timer.get_executor(), [waiting] { waiting->timer.cancel(); });
    });
  };
  std::optional<Out> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(boost::system::error_code, std::optional<Out>)>(
          std::move(initiation), asio::use_awaitable);
  co_return std::move(*out);
}

namespace detail {

// The blocking hop: queues `fn` and waits for it with `wait_begun(lock,
// begun)`, which waits under `lock` until `begun()` holds and says whether
// it does; when it does not, the caller has given up and the job never runs.
// A job that has begun is waited for to its end.
template <class F, class Wait>
MainResult<F> wait_for_main(F fn, Wait wait_begun, std::string given_up) {
  using Out = MainResult<F>;
  if (on_main_thread()) return run_job(fn);
  struct Waiting {
    std::mutex lock;
    std::condition_variable_any changed;
    bool begun = false;  // under lock
    bool given_up = false;
    std::optional<Out> out;
  };
  auto waiting = std::make_shared<Waiting>();
  run_on_main([waiting, fn = std::move(fn)]() mutable {
    {
      std::lock_guard guard(waiting->lock);
      if (waiting->given_up) return;
      waiting->begun = true;
    }
    waiting->changed.notify_all();
    Out out = run_job(fn);
    {
      std::lock_guard guard(waiting->lock);
      waiting->out.emplace(std::move(out));
    }
    waiting->changed.notify_all();
  });
  std::unique_lock guard(waiting->lock);
  if (!wait_begun(waiting->changed, guard, [&] { return waiting->begun; })) {
    waiting->given_up = true;
    return internal(std::move(given_up));
  }
  waiting->changed.wait(guard, [&] { return waiting->out.has_value(); });
  return std::move(*waiting->out);
}

// The sentence of a hop left because its owner ends.
std::string main_loop_left();

}  // namespace detail

// The same for a thread that may block: waits here for the job's result. On
// the main thread itself the job runs at once.
template <class F>
MainResult<F> wait_on_main(std::chrono::milliseconds bound, F fn) {
  auto within_bound = [bound](std::condition_variable_any& changed,
                              std::unique_lock<std::mutex>& guard,
                              auto begun) { return changed.wait_for(guard, bound, begun); };
  return detail::wait_for_main(std::move(fn), within_bound, detail::main_loop_late(bound));
}

// The same without a bound: waits for the main loop however busy it is,
// until `ending` is requested (the App ends, before its run time's threads
// are waited for); a job not begun by then never runs, and the caller hears
// a failure. On the main thread itself the job runs at once.
template <class F>
MainResult<F> wait_on_main(std::stop_token ending, F fn) {
  auto until_ending = [ending = std::move(ending)](
                          std::condition_variable_any& changed, std::unique_lock<std::mutex>& guard,
                          auto begun) { return changed.wait(guard, ending, begun); };
  return detail::wait_for_main(std::move(fn), until_ending, detail::main_loop_left());
}

}  // namespace tessavon::platform
