#include "base/wake_signal.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "support/eventually.hpp"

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

// An executor of the run time that counts its live copies, so that a copy
// let go twice shows as fewer copies than were made. Small enough to be held
// inside an `any_io_executor` itself, where a copy let go twice frees nothing.
class CountedExecutor : public asio::io_context::executor_type {
 public:
  CountedExecutor(asio::io_context::executor_type inner, std::atomic<int>& live) noexcept
      : asio::io_context::executor_type(inner), live_(&live) {
    ++*live_;
  }
  CountedExecutor(const CountedExecutor& other) noexcept
      : asio::io_context::executor_type(other), live_(other.live_) {
    ++*live_;
  }
  CountedExecutor& operator=(const CountedExecutor&) noexcept = default;
  ~CountedExecutor() { --*live_; }

 private:
  std::atomic<int>* live_;
};

// A task that waits, once until its time-out and once until a signal, lets
// go of every copy of its executor that the waits took, once each. On a
// strand (as every task of the program runs) the executor is shared, and a
// copy let go twice freed it while the task still ran on it.
TEST(WakeSignal, AWaitLetsGoOfEachCopyOfTheWaitingTasksExecutorOnce) {
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "on a strand" : "on the run time");
    std::atomic<int> live{0};
    std::vector<bool> woken;
    {
      Runtime runtime(2, 1);
      WakeSignal wake(runtime.executor());
      std::promise<std::vector<bool>> done;
      auto ended = done.get_future();
      std::atomic<bool> timed_out{false};
      auto body = [&wake, &timed_out]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> out;
        out.push_back(co_await wake.wait_for(1ms));
        timed_out = true;
        out.push_back(co_await wake.wait_for(1h));
        co_return out;
      };
      auto finish = [&done](std::exception_ptr, std::vector<bool> out) {
        done.set_value(std::move(out));
      };
      CountedExecutor counted(runtime.io().get_executor(), live);
      if (on_strand) {
        asio::co_spawn(asio::make_strand(asio::any_io_executor(counted)), body, finish);
      } else {
        asio::co_spawn(counted, body, finish);
      }
      // A signal sent before the second wait began is lost; the next one wakes it.
      ASSERT_TRUE(testing::eventually(
          [&] {
            if (timed_out) wake.signal();
            return ended.wait_for(0s) == std::future_status::ready;
          },
          30s, "the task's end"));
      woken = ended.get();
      // Every handler that held a copy has run once the workers are stopped.
      runtime.stop();
    }
    EXPECT_EQ(woken, (std::vector<bool>{false, true}));
    EXPECT_EQ(live, 0);
  }
}

// An aborted task ends its wait at once, by operation_aborted, rather than
// hours later at the time-out: its owner waits for its end.
TEST(WakeSignal, AnAbortedTaskEndsItsWaitAtOnce) {
  Runtime runtime(2, 1);
  WakeSignal wake(runtime.executor());
  std::atomic<bool> waiting{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> aborted{false};
  TaskHandle task = spawn_task(runtime.executor(), "waiter", [&]() -> asio::awaitable<void> {
    waiting = true;
    try {
      co_await wake.wait_for(1h);
      returned = true;
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
      throw;
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }, 30s, "the wait's start"));
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return task.done(); }, 30s, "the aborted task's end"));
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(returned);
  // The signal still wakes later waiters.
  std::promise<bool> later;
  auto woken = later.get_future();
  asio::co_spawn(
      runtime.executor(), [&]() -> asio::awaitable<bool> { co_return co_await wake.wait_for(1h); },
      [&](std::exception_ptr, bool out) { later.set_value(out); });
  ASSERT_TRUE(testing::eventually(
      [&] {
        wake.signal();
        return woken.wait_for(0s) == std::future_status::ready;
      },
      30s, "the later waiter's wake"));
  EXPECT_TRUE(woken.get());
}

}  // namespace
}  // namespace tessavon
