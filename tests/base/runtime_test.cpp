#include "base/runtime.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/race.hpp"
#include "base/unbounded_channel.hpp"
#include "base/wake_signal.hpp"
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

// The shape of the application's end: a waiting task holds the shared state,
// the state holds a strand of the run time. Shutting down lets the task go
// first; the state, let go after, still finds the run time to unhook from.
TEST(RuntimeShutDown, LetsWaitingTasksGoBeforeTheStateTheyHold) {
  struct State {
    explicit State(asio::any_io_executor ex) : wake(std::move(ex)) {}
    WakeSignal wake;
  };
  std::optional<Runtime> rt{std::in_place};
  auto state = std::make_shared<State>(rt->executor());
  std::promise<void> waiting;
  asio::co_spawn(
      rt->executor(),
      [](std::shared_ptr<State> held, std::promise<void>& up) -> asio::awaitable<void> {
        up.set_value();
        co_await held->wake.wait_for(std::chrono::hours(1));
      }(state, waiting),
      asio::detached);
  waiting.get_future().wait();
  std::weak_ptr<State> watched = state;

  rt->shut_down();
  EXPECT_EQ(watched.use_count(), 1) << "the waiting task still holds the state";
  state.reset();
  EXPECT_TRUE(watched.expired());
  rt.reset();
}

// The shape of a quit during a recording: a task waits on a channel whose
// receiver outlives the wait (as in a race, whose other side still holds
// it), and the channel's last sender is held by a task still queued. The
// shutdown abandons the wait before it lets the queued task go; the sender
// let go then must not try to wake the wait that is gone.
TEST(RuntimeShutDown, ASenderLetGoDuringTheShutdownWakesNoAbandonedWait) {
  std::optional<Runtime> rt{std::in_place};
  auto [tx, rx] = make_unbounded_channel<int>(rt->executor());
  auto reader = std::make_shared<UnboundedReceiver<int>>(std::move(rx));
  auto strand = asio::make_strand(rt->executor());
  asio::co_spawn(
      strand,
      [](UnboundedReceiver<int>* waits_on) -> asio::awaitable<void> {
        co_await waits_on->receive();
      }(reader.get()),
      asio::detached);
  // The strand runs the reader up to its wait before this.
  std::promise<void> waiting;
  asio::post(strand, [&waiting] { waiting.set_value(); });
  waiting.get_future().wait();

  rt->stop();
  asio::post(rt->executor(), [held = std::move(tx)] {});
  rt->shut_down();
  reader.reset();
}

}  // namespace
}  // namespace tessavon
