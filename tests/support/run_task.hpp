#pragma once
// Runs one task of the run time to its end from a test's thread.

#include <exception>
#include <future>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"

namespace tessavon::testing {

// Runs `body()` as a task on `rt` and waits for its result.
template <class F>
auto run_task(Runtime& rt, F body) {
  using R = typename decltype(body())::value_type;
  std::promise<R> done;
  // On a strand, as every task of the program runs (`spawn_task`): a task
  // that awaits a race must not be resumed on one thread while the race is
  // still being started on another.
  auto strand = boost::asio::make_strand(rt.executor());
  if constexpr (std::is_void_v<R>) {
    boost::asio::co_spawn(strand, std::move(body), [&](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
  } else {
    boost::asio::co_spawn(strand, std::move(body), [&](std::exception_ptr e, R value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value));
      }
    });
  }
  return done.get_future().get();
}

}  // namespace tessavon::testing
