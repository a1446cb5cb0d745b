#include "base/race.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/watch.hpp"
#include "support/run_task.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> wait_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> yield_then(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

TEST(Race, TheFirstToEndWinsAndTheOtherIsCancelled) {
  Runtime rt;
  auto raced = testing::run_task(rt, []() -> asio::awaitable<Raced<void, int>> {
    co_return co_await race([] { return wait_long(); }, [] { return yield_then(5); });
  });
  EXPECT_FALSE(raced.first);
  ASSERT_TRUE(raced.second);
  EXPECT_EQ(*raced.second, 5);
}

// The loser's wait completed with its value before the cancellation could
// take effect: the race hands that value on instead of dropping it.
TEST(Race, ALoserThatFinishedAnywayKeepsItsValue) {
  Runtime rt;
  auto raced = testing::run_task(rt, []() -> asio::awaitable<Raced<int, int>> {
    auto watch = make_watch(false);
    auto& started = watch.first;
    auto& seen = watch.second;
    auto loser = [&started]() -> asio::awaitable<int> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      started.send(true);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return ec == asio::error::operation_aborted ? 7 : 0;
    };
    auto winner = [&seen]() -> asio::awaitable<int> {
      co_await seen.changed();  // the loser is waiting now
      co_return 1;
    };
    co_return co_await race(winner, loser);
  });
  ASSERT_TRUE(raced.first);
  ASSERT_TRUE(raced.second);
  EXPECT_EQ(*raced.first, 1);
  EXPECT_EQ(*raced.second, 7);
}

TEST(Race, TheErrorOfTheSideThatEndedFirstIsThrown) {
  Runtime rt;
  auto failing = []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(testing::run_task(rt,
                                 [&]() -> asio::awaitable<void> {
                                   co_await race(failing, [] { return wait_long(); });
                                 }),
               std::runtime_error);
}

TEST(Race, AbortingTheCallerCancelsBothSidesAndWaitsForThem) {
  Runtime rt;
  std::atomic<int> sides_ended{0};
  std::atomic<bool> threw_abort{false};
  auto [started, seen] = make_watch(0);
  auto side = [&]() -> asio::awaitable<void> {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{sides_ended};
    started.modify([](int& n) {
      ++n;
      return true;
    });
    co_await wait_long();
  };
  auto task = spawn_task(rt.executor(), "racer", [&]() -> asio::awaitable<void> {
    try {
      co_await race(side, side);
    } catch (const boost::system::system_error& e) {
      threw_abort = e.code() == asio::error::operation_aborted;
    }
  });
  testing::run_task(rt, [&]() -> asio::awaitable<void> {
    while (seen.borrow() < 2) co_await seen.changed();
  });
  task.abort();
  testing::run_task(rt, [&]() -> asio::awaitable<void> { co_await task.join(); });
  EXPECT_EQ(sides_ended, 2);
  EXPECT_TRUE(threw_abort);
}

// Many races on several threads whose first side is decided at once, and
// races whose caller is aborted as soon as they start: each ends cleanly
// (a side cancelled before it began would end the program, see below).
TEST(Race, RacesDecidedAtOnceOrAbortedAtOnceEndCleanly) {
  Runtime rt(4, 1);
  int decided = 0;
  testing::run_task(rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2000; ++i) {
      auto at_once = []() -> asio::awaitable<int> { co_return 1; };
      auto raced = co_await race(at_once, [] { return wait_long(); });
      if (raced.first && !raced.second) ++decided;
    }
  });
  EXPECT_EQ(decided, 2000);
  for (int i = 0; i < 200; ++i) {
    auto task = spawn_task(rt.executor(), "racer", []() -> asio::awaitable<void> {
      co_await race([] { return wait_long(); }, [] { return wait_long(); });
    });
    task.abort();
    testing::run_task(rt, [&]() -> asio::awaitable<void> { co_await task.join(); });
  }
}

// What the race guards against, shown on Asio's own parallel group: the
// group cancels the second spawned side when the first ends, before the
// second has first run (its executor has not run yet). When it runs, its
// entry throws outside its guard, out of the run time's `run`, and on a
// worker thread that ends the program.
TEST(RaceDeathTest, AsiosGroupEndsTheProgramWhenASpawnedSideIsCancelledBeforeItRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto group_of_spawned_sides = [] {
    asio::io_context first_io;
    asio::io_context second_io;
    auto at_once = []() -> asio::awaitable<int> { co_return 1; };
    auto late = []() -> asio::awaitable<int> { co_return 2; };
    auto racer = [&]() -> asio::awaitable<void> {
      auto group =
          asio::experimental::make_parallel_group(asio::co_spawn(first_io, at_once, asio::deferred),
                                                  asio::co_spawn(second_io, late, asio::deferred));
      auto done = co_await std::move(group).async_wait(asio::experimental::wait_for_one(),
                                                       asio::use_awaitable);
      (void)done;
    };
    asio::co_spawn(first_io, racer, asio::detached);
    first_io.poll();  // the first side ends and the group cancels the second
    std::thread worker([&] { second_io.run(); });
    worker.join();
    std::exit(0);
  };
  EXPECT_EXIT(group_of_spawned_sides(), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace tessavon
