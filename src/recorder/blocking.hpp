#pragma once
// A hop to the blocking pool whose job's failure comes back as a value: an
// exception escaping a job on the pool would end the program.
// To be replaced by `run_blocking` of base/runtime once it lands.

#include <exception>
#include <string>
#include <type_traits>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tessavon {

// Runs `fn()` on `pool`; the error is the internal reason the job failed.
template <class F>
auto on_blocking_caught(asio::thread_pool& pool, F fn)
    -> asio::awaitable<Result<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  auto job = [fn = std::move(fn)]() mutable -> Result<R> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("an unknown failure");
    }
  };
  co_return co_await on_blocking(pool, std::move(job));
}

}  // namespace tessavon
