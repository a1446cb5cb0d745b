#include "platform/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"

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

}  // namespace
}  // namespace tessavon
