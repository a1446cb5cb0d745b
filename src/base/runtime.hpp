#pragma once
// The asynchronous run time: one io_context run by a small pool of worker
// threads, where tasks (C++20 coroutines) run; the audio loop, an io_context
// of one thread for a recording's audio path; and a blocking pool for work
// that waits on the system (devices, files, the credential store).

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"

namespace tessavon {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // The audio loop: one thread of its own, "tessavon-pump", that runs a
  // recording's pump and its audio socket task, so that a frame is cut,
  // handed over and written to the socket on one thread: handed to a worker,
  // every frame cost the process two more context switches. Nothing on it
  // may block; it sleeps while it has nothing to do.
  asio::any_io_executor audio_executor() { return audio_io_.get_executor(); }

  // Stops the workers, then the blocking pool (whose jobs may wait for the
  // audio loop), then the audio loop, and waits for their threads.
  void stop();

  // Stops, then destroys every task and handler still queued, so that what
  // they hold is let go while the caller's state is still there. The
  // io_context itself stays until the destructor: strands and timers that
  // outlive their tasks can still unhook from it safely.
  void shut_down();

 private:
  // An io_context whose services can be shut down before it is destroyed.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };

  // Made before the workers' context and destroyed after it: the workers'
  // tasks may hold operations that resume on the audio loop (a receive of
  // the frames), and those are let go with the workers' context.
  Context audio_io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> audio_work_;
  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
  std::thread audio_thread_;
  bool stopped_ = false;
  bool shut_down_ = false;
};

// Whether the context that runs `executor` is being shut down. Asio's channel
// service abandons every channel's waiting operations first and leaves the
// channel saying that one waits, so a `try_send` from a destructor that runs
// later in the shutdown (a task let go with what it held) would complete an
// operation that is gone. Wake-ups rung from destructors check this first.
bool shutting_down(const asio::any_io_executor& executor);

namespace detail {
template <class R>
struct BlockingResultOf {
  using type = Result<R>;
};
template <class T>
struct BlockingResultOf<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// What `run_blocking(pool, fn)` gives: `Result<R>` for a job returning R
// (`Status` for void); a job that already returns a Result is not wrapped again.
template <class F>
using BlockingResult = typename detail::BlockingResultOf<std::invoke_result_t<F&>>::type;

// Runs `fn()` on the blocking pool and resumes the calling task on its own
// executor with the job's result. An exception the job throws is caught on
// the pool's thread (one reaching Asio's thread pool would end the program)
// and comes back as the error, as a reason for the log. A cancellation of
// the caller (a race it lost) resumes it at once with operation_aborted;
// the job then finishes unobserved and its result is dropped.
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<BlockingResult<F>> {
  using R = std::invoke_result_t<F&>;
  using Out = BlockingResult<F>;
  auto resume = co_await asio::this_coro::executor;
  // The initiation is a named local: GCC 12 destroys a capturing lambda that is
  // written inside a co_await expression twice.
  auto initiation = [&pool, resume, fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    struct Waiting {
      std::mutex lock;
      std::optional<Handler> handler;  // taken by whichever ends the wait first
    };
    auto waiting = std::make_shared<Waiting>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    waiting->handler.emplace(std::move(handler));
    auto finish = [waiting, resume](boost::system::error_code ec, std::optional<Out> out) {
      std::optional<Handler> taken;
      {
        std::lock_guard guard(waiting->lock);
        if (!waiting->handler) return;
        taken.emplace(std::move(*waiting->handler));
        waiting->handler.reset();
      }
      asio::post(resume, [handler = std::move(*taken), ec, out = std::move(out)]() mutable {
        std::move(handler)(ec, std::move(out));
      });
    };
    if (slot.is_connected()) {
      slot.assign([finish](asio::cancellation_type) {
        finish(asio::error::operation_aborted, std::nullopt);
      });
    }
    asio::post(pool, [finish, fn = std::move(fn)]() mutable {
      std::optional<Out> out;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out.emplace();
        } else {
          out.emplace(fn());
        }
      } catch (const std::exception& e) {
        out.emplace(internal(fmt::format("the blocking task failed: {}", e.what())));
      } catch (...) {
        out.emplace(internal("the blocking task failed by an unknown error"));
      }
      finish({}, std::move(out));
    });
  };
  std::optional<Out> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(boost::system::error_code, std::optional<Out>)>(
          std::move(initiation), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace tessavon
