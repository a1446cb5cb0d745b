#pragma once
// The asynchronous run time: one io_context run by a small pool of worker
// threads, where tasks (C++20 coroutines) run, and a blocking pool for work
// that waits on the system (devices, files, the credential store).

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

  // Stops the workers and the blocking pool and waits for their threads.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

namespace detail {
template <class R>
struct CompletionOf {
  using type = void(R);
};
template <>
struct CompletionOf<void> {
  using type = void();
};
}  // namespace detail

// Runs `fn()` on the blocking pool and resumes the calling task with its result.
template <class F>
auto on_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Signature = typename detail::CompletionOf<R>::type;
  auto resume = co_await asio::this_coro::executor;
  // The initiation is a named local: GCC 12 destroys a capturing lambda that is
  // written inside a co_await expression twice.
  auto initiation = [&pool, resume, fn = std::move(fn)](auto handler) mutable {
    asio::post(pool, [resume, fn = std::move(fn), handler = std::move(handler)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        asio::post(resume, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      } else {
        R result = fn();
        asio::post(resume, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      }
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace tessavon
