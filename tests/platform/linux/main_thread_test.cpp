#include "platform/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "support/eventually.hpp"

namespace tessavon {
namespace {

// A task of the run time and the GLib main loop on this (the main) thread
// hand work to each other both ways.
TEST(MainThread, ATaskAndTheMainLoopCooperateBothWays) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto main_thread = std::this_thread::get_id();
  std::thread::id on_main, back_in_task, in_runtime, result_on_main;
  int answer = 0;
  std::atomic<int> finished{0};
  auto finish = [&] {
    if (++finished == 2) g_main_loop_quit(loop);
  };

  {
    Runtime runtime(2, 1);

    // Task -> main thread -> back to the task's executor.
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
              [&, executor](auto handler) {
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                platform::run_on_main([&, executor, held] {
                  on_main = std::this_thread::get_id();
                  asio::post(executor, [held] { (*held)(42); });
                });
              },
              asio::use_awaitable);
          back_in_task = std::this_thread::get_id();
          platform::run_on_main(finish);
        },
        asio::detached);

    // Main loop -> run time -> the result back on the main thread.
    platform::run_on_main([&] {
      asio::post(runtime.executor(), [&] {
        in_runtime = std::this_thread::get_id();
        platform::run_on_main([&] {
          result_on_main = std::this_thread::get_id();
          finish();
        });
      });
    });

    // Only a guard against a hang; the test does not depend on the time.
    g_timeout_add_seconds(
        60,
        [](gpointer data) {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);

  ASSERT_EQ(finished, 2);
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(on_main, main_thread);
  EXPECT_NE(back_in_task, main_thread);
  EXPECT_NE(in_runtime, main_thread);
  EXPECT_EQ(result_on_main, main_thread);
}

// Turns this thread's main loop until `done`; a bound only against a hang.
::testing::AssertionResult turn_until(const std::function<bool()>& done) {
  return testing::eventually_on_main_loop(done, std::chrono::seconds(60),
                                          "a condition of the main loop");
}

// Runs every job queued on the main loop so far.
void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

using namespace std::chrono_literals;

// The awaited hop answers on the task's executor with the job's value, run
// on the main thread, and leaves the run time's only worker free meanwhile.
TEST(OnMain, AnswersWithTheJobsValueAndNeverHoldsAWorker) {
  drain_main_loop();
  Runtime runtime(1, 1);
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> other_ran{false};
  std::thread::id ran_on;
  std::promise<std::string> answered;
  auto answer = answered.get_future();
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto job = [&] {
          ran_on = std::this_thread::get_id();
          // The other task ran on the one worker while this hop waited.
          return std::string(other_ran ? "after the other task" : "before it");
        };
        auto result = co_await platform::on_main(std::chrono::milliseconds(60'000), job);
        answered.set_value(result ? *result : result.error());
      },
      asio::detached);
  // The hop is queued and the task waits; the worker takes the next task.
  // The main loop is not turned meanwhile, so the job cannot run first: a
  // hop that held the worker would keep the other task from ever running.
  asio::post(runtime.executor(), [&] { other_ran = true; });
  ASSERT_TRUE(testing::eventually([&] { return other_ran.load(); }, 60s,
                                  "the other task, run while the hop waits"));
  ASSERT_TRUE(turn_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), "after the other task");
  EXPECT_EQ(ran_on, main_thread);
}

// A main loop that does not take the job within the bound: the task hears a
// failure, and the job never runs, not even once the loop turns again.
TEST(OnMain, AJobNotBegunWithinTheBoundFailsAndNeverRuns) {
  drain_main_loop();
  Runtime runtime(2, 1);
  std::atomic<bool> ran{false};
  std::promise<Status> answered;
  auto answer = answered.get_future();
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto job = [&] { ran = true; };
        Status status = co_await platform::on_main(20ms, job);
        answered.set_value(std::move(status));
      },
      asio::detached);
  // The loop is not turned while the bound passes.
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  const Status status = answer.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "the main loop did not take the job within 20 ms");
  drain_main_loop();
  EXPECT_FALSE(ran);
}

// A job that has begun is waited for, however long it takes past the bound.
TEST(OnMain, AJobThatBeganIsWaitedForPastTheBound) {
  drain_main_loop();
  Runtime runtime(2, 1);
  std::promise<Result<int>> answered;
  auto answer = answered.get_future();
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto job = [] {
          // Much longer than its bound: the main loop is slow with it.
          std::this_thread::sleep_for(1s);
          return 7;
        };
        Result<int> result = co_await platform::on_main(250ms, job);
        answered.set_value(std::move(result));
      },
      asio::detached);
  ASSERT_TRUE(turn_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
  const Result<int> result = answer.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 7);
}

// The run time ends while a hop waits for a main loop that does not turn;
// the job the loop finds afterwards does nothing, and nothing is posted to
// the run time that is gone.
TEST(OnMain, AHopLeftByAnEndedRunTimeNeverRuns) {
  drain_main_loop();
  std::atomic<bool> ran{false};
  {
    Runtime runtime(1, 1);
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          auto job = [&] { ran = true; };
          (void)co_await platform::on_main(60s, job);
        },
        asio::detached);
    // Until the hop is queued on the main loop.
    while (g_main_context_pending(nullptr) == FALSE) std::this_thread::yield();
    runtime.shut_down();
  }
  drain_main_loop();
  EXPECT_FALSE(ran);
}

// The blocking form: from another thread it waits for the job's value or
// fails after its bound (the job then never runs); on the main thread it
// runs the job at once.
TEST(WaitOnMain, WaitsForTheJobOrFailsAfterItsBound) {
  drain_main_loop();
  auto late =
      std::async(std::launch::async, [] { return platform::wait_on_main(20ms, [] { return 1; }); });
  ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
  const Result<int> failed = late.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the main loop did not take the job within 20 ms");

  auto answered =
      std::async(std::launch::async, [] { return platform::wait_on_main(60s, [] { return 2; }); });
  ASSERT_TRUE(turn_until([&] { return answered.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(answered.get().value(), 2);

  // Inside the main loop: at once.
  std::optional<int> inside;
  platform::run_on_main([&] { inside = platform::wait_on_main(1ms, [] { return 3; }).value(); });
  ASSERT_TRUE(turn_until([&] { return inside.has_value(); }));
  EXPECT_EQ(*inside, 3);
}

// The form without a bound gives the job's value once the main loop takes
// it, and ends when its owner ends: a blocking-pool job that waits for a
// main loop that does not turn gives up once `ending` is requested (as the
// App does before it stops its run time), so the pool can be joined, and
// its job never runs afterwards. (How it outwaits a busy main loop is the
// keyboard shortcuts' test.)
TEST(WaitOnMain, WithoutABoundItEndsWhenAskedAndItsJobThenNeverRuns) {
  drain_main_loop();
  {
    Runtime runtime(1, 1);
    std::stop_source ending;
    std::promise<Result<int>> answered;
    auto answer = answered.get_future();
    asio::post(runtime.blocking(), [&] {
      answered.set_value(platform::wait_on_main(ending.get_token(), [] { return 4; }));
    });
    ASSERT_TRUE(turn_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    const Result<int> result = answer.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 4);
  }

  std::atomic<bool> ran{false};
  std::promise<Status> answered;
  auto answer = answered.get_future();
  {
    Runtime runtime(1, 1);
    std::stop_source ending;
    asio::post(runtime.blocking(), [&] {
      answered.set_value(platform::wait_on_main(ending.get_token(), [&] { ran = true; }));
    });
    // Until the job is queued on the main loop, which is not turned now.
    while (g_main_context_pending(nullptr) == FALSE) std::this_thread::yield();
    ending.request_stop();
    auto stopped = std::async(std::launch::async, [&] { runtime.stop(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the pool was not let go";
  }
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  const Status status = answer.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "the program ended before the main loop took the job");
  drain_main_loop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tessavon
