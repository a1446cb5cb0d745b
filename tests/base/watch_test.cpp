#include "base/watch.hpp"

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "support/run_task.hpp"

namespace tessavon {
namespace {

using testing::run_task;

TEST(Watch, ReceiversSeeTheNewestValueAndWakeOnChange) {
  Runtime rt;
  auto [sender, receiver] = make_watch<std::string>("first");
  EXPECT_EQ(receiver.borrow(), "first");
  EXPECT_FALSE(receiver.has_changed());

  // Two sends before the wait: one wake-up with the newest value.
  sender.send("second");
  sender.send("third");
  auto seen = run_task(rt, [&]() -> asio::awaitable<std::string> {
    bool changed = co_await receiver.changed();
    co_return changed ? receiver.borrow() : std::string("closed");
  });
  EXPECT_EQ(seen, "third");
  EXPECT_FALSE(receiver.has_changed());

  // A send from another thread while the task waits wakes it.
  std::promise<bool> woke;
  asio::co_spawn(
      rt.executor(),
      [&, r = receiver]() mutable -> asio::awaitable<void> {
        woke.set_value(co_await r.changed());
      },
      asio::detached);
  std::thread([&] { sender.send("fourth"); }).join();
  EXPECT_TRUE(woke.get_future().get());
}

TEST(Watch, DroppingTheSenderClosesTheWatch) {
  Runtime rt;
  auto sender = std::make_unique<WatchSender<int>>(1);
  auto receiver = sender->subscribe();
  std::promise<bool> result;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> { result.set_value(co_await receiver.changed()); },
      asio::detached);
  sender.reset();
  EXPECT_FALSE(result.get_future().get());
  EXPECT_TRUE(receiver.closed());
  EXPECT_EQ(receiver.borrow(), 1);  // the last value stays readable
}

TEST(Watch, AWaitEndsWhenItsTaskIsAborted) {
  Runtime rt;
  auto [sender, receiver] = make_watch(0);
  auto task =
      spawn_task(rt.executor(), "waiter", [r = receiver]() mutable -> asio::awaitable<void> {
        co_await r.changed();
        ADD_FAILURE() << "the wait ended without a change";
      });
  task.abort();
  run_task(rt, [&]() -> asio::awaitable<bool> {
    co_await task.join();
    co_return true;
  });
  EXPECT_TRUE(task.done());
  sender.send(1);  // nobody waits any more: nothing runs
}

}  // namespace
}  // namespace tessavon
