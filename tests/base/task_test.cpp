#include "base/task.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "support/log_capture.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

void join(Runtime& rt, const TaskHandle& task) {
  std::promise<void> done;
  asio::co_spawn(
      rt.executor(), [&]() -> asio::awaitable<void> { co_await task.join(); },
      [&](std::exception_ptr) { done.set_value(); });
  done.get_future().get();
}

TEST(Task, AbortEndsAnAwaitAndRunsTheTasksCleanUp) {
  Runtime rt;
  testing::LogCapture log;
  std::atomic<bool> cleaned{false};
  std::promise<void> waiting;
  auto task = spawn_task(rt.executor(), "sleeper", [&]() -> asio::awaitable<void> {
    struct CleanUp {
      std::atomic<bool>& flag;
      ~CleanUp() { flag = true; }
    } clean_up{cleaned};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(1h);
    waiting.set_value();
    co_await timer.async_wait(asio::use_awaitable);
  });
  waiting.get_future().wait();
  EXPECT_FALSE(task.done());
  task.abort();
  join(rt, task);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(log.lines().empty());  // an abort is no error
  task.abort();                      // a second abort of an ended task does nothing
}

// A task on the audio loop runs on the loop's own executor (its one thread
// keeps the task's steps apart), one on the workers on a strand of theirs;
// either ends at an abort.
TEST(Task, RunsOnTheAudioLoopItselfAndOnAStrandOfTheWorkers) {
  Runtime rt;
  struct Case {
    const char* what;
    asio::any_io_executor executor;
    bool strand;
  } cases[] = {{"the audio loop", rt.audio_executor(), false},
               {"the workers", rt.executor(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<bool> on_strand;
    auto task = spawn_task(c.executor, "sleeper", [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, 1h);
      on_strand.set_value(executor.target<asio::strand<asio::any_io_executor>>() != nullptr);
      co_await timer.async_wait(asio::use_awaitable);
    });
    EXPECT_EQ(on_strand.get_future().get(), c.strand);
    task.abort();
    join(rt, task);
    EXPECT_TRUE(task.done());
  }
}

TEST(Task, AnErrorEndsTheTaskWithALogLine) {
  Runtime rt;
  testing::LogCapture log;
  auto task = spawn_task(rt.executor(), "faulty", []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  join(rt, task);
  EXPECT_TRUE(log.contains("the task faulty ended by an error: boom"));
  EXPECT_TRUE(TaskHandle().done());
}

TEST(OnOwnStrand, RunsTheBodyAndHandsOnItsError) {
  Runtime rt;
  testing::LogCapture log;
  std::promise<std::string> outcome;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        co_await on_own_strand("fine", []() -> asio::awaitable<void> { co_return; });
        co_await on_own_strand("faulty", []() -> asio::awaitable<void> {
          throw std::runtime_error("boom");
          co_return;
        });
      },
      [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
          outcome.set_value("no error");
        } catch (const std::exception& error) {
          outcome.set_value(error.what());
        }
      });
  EXPECT_EQ(outcome.get_future().get(), "boom");
  EXPECT_TRUE(log.lines().empty());  // the caller has the error, not the log
}

TEST(OnOwnStrand, AbortingTheCallerEndsTheBodyFirst) {
  Runtime rt;
  std::atomic<bool> body_ended{false};
  std::promise<void> waiting;
  auto task = spawn_task(rt.executor(), "caller", [&]() -> asio::awaitable<void> {
    co_await on_own_strand("inner", [&]() -> asio::awaitable<void> {
      struct Mark {
        std::atomic<bool>& flag;
        ~Mark() { flag = true; }
      } mark{body_ended};
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      waiting.set_value();
      co_await timer.async_wait(asio::use_awaitable);
    });
  });
  waiting.get_future().wait();
  task.abort();
  join(rt, task);
  EXPECT_TRUE(body_ended);
}

}  // namespace
}  // namespace tessavon
