#include "base/wake_signal.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

// Waiters on the run time's worker threads, signals from another thread:
// every waiter wakes by a signal, never by its (long) time-out.
TEST(WakeSignal, WakesWaitersOnTheRuntimeFromAnyThread) {
  Runtime runtime(4, 1);
  WakeSignal wake(runtime.executor());
  constexpr int kWaiters = 8;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> woken{0};
    std::atomic<int> timed_out{0};
    for (int i = 0; i < kWaiters; ++i) {
      asio::co_spawn(
          runtime.executor(),
          [&]() -> asio::awaitable<void> { ++(co_await wake.wait_for(1h) ? woken : timed_out); },
          asio::detached);
    }
    // A waiter that had not started to wait misses a signal and is caught by
    // the next one.
    while (woken + timed_out < kWaiters) {
      wake.signal();
      std::this_thread::yield();
    }
    EXPECT_EQ(woken, kWaiters);
  }
}

}  // namespace
}  // namespace tessavon
