#include "base/runtime.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/race.hpp"
#include "base/watch.hpp"
#include "support/run_task.hpp"

namespace tessavon {
namespace {

TEST(RunBlocking, RunsOffTheWorkersAndResumesTheTask) {
  Runtime rt(1, 2);
  auto [elsewhere, back, value] =
      testing::run_task(rt, [&]() -> asio::awaitable<std::tuple<bool, bool, int>> {
        auto worker = std::this_thread::get_id();
        auto job = [worker] { return std::pair(std::this_thread::get_id() != worker, 42); };
        Result<std::pair<bool, int>> result = co_await run_blocking(rt.blocking(), job);
        const bool back_on_worker = std::this_thread::get_id() == worker;
        co_return std::tuple(result->first, back_on_worker, result->second);
      });
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(back);
  EXPECT_EQ(value, 42);
}

// A job's failure comes back as a value, whether it returns one or throws:
// an exception reaching Asio's thread pool would end the program.
TEST(RunBlocking, GivesTheJobsFailureAsAValue) {
  Runtime rt(1, 1);
  auto texts = testing::run_task(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    Status done = co_await run_blocking(rt.blocking(), [] {});
    out.push_back(done ? "ok" : done.error());
    Status thrown = co_await run_blocking(rt.blocking(), [] { throw std::runtime_error("disk"); });
    out.push_back(thrown.error());
    // A job that returns a Result is not wrapped again.
    Result<int> failed =
        co_await run_blocking(rt.blocking(), [] { return Result<int>(fail("x")); });
    out.push_back(failed.error());
    Result<int> thrown_int = co_await run_blocking(rt.blocking(), []() -> int { throw 3; });
    out.push_back(thrown_int.error());
    co_return out;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "the blocking task failed: disk", "x",
                                             "the blocking task failed by an unknown error"}));
}

// A caller that stops waiting (it lost a race) goes on at once; the job
// finishes unobserved.
TEST(RunBlocking, ACancelledWaitGoesOnWhileTheJobFinishesUnobserved) {
  Runtime rt(1, 1);
  std::promise<void> release;
  std::promise<void> finished;
  auto [started, seen] = make_watch(false);
  auto raced = testing::run_task(rt, [&]() -> asio::awaitable<Raced<Status, void>> {
    auto job = [&] {
      started.send(true);
      release.get_future().wait();
      finished.set_value();
    };
    auto blocking = [&] { return run_blocking(rt.blocking(), job); };
    auto job_started = [&seen]() -> asio::awaitable<void> { co_await seen.changed(); };
    co_return co_await race(blocking, job_started);
  });
  EXPECT_FALSE(raced.first);
  EXPECT_TRUE(raced.second);
  release.set_value();
  finished.get_future().wait();
}

}  // namespace
}  // namespace tessavon
