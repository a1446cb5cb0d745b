#include "base/unbounded_channel.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "support/run_task.hpp"

namespace tessavon {
namespace {

using testing::run_task;

TEST(UnboundedChannel, EveryItemArrivesInOrderThenTheEnd) {
  Runtime rt;
  auto [sender, receiver] = make_unbounded_channel<int>(rt.executor());

  // Two threads send while the task reads; each thread's items stay in order
  // and the end comes only after the last copy of the sender is gone.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([s = sender, t]() mutable {
      for (int i = 0; i < 5'000; ++i) ASSERT_TRUE(s.send(t * 100'000 + i));
    });
  }
  { auto gone = std::move(sender); }
  auto seen = run_task(rt, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto item = co_await receiver.receive()) out.push_back(*item);
    co_return out;
  });
  for (auto& t : threads) t.join();

  ASSERT_EQ(seen.size(), 10'000u);
  int next[2] = {0, 100'000};
  for (int v : seen) {
    int& expected = next[v / 100'000];
    EXPECT_EQ(v, expected);
    expected = v + 1;
  }
  EXPECT_TRUE(receiver.finished());
}

TEST(UnboundedChannel, SendsFailOnceTheReceiverIsGone) {
  Runtime rt;
  auto [sender, receiver] = make_unbounded_channel<int>(rt.executor());
  EXPECT_TRUE(sender.send(1));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
}

TEST(UnboundedChannel, AWaitingReceiveCanBeCancelled) {
  Runtime rt;
  auto [sender, receiver] = make_unbounded_channel<int>(rt.executor());
  auto handle = spawn_task(rt.executor(), "reader",
                           [&]() -> asio::awaitable<void> { co_await receiver.receive(); });
  handle.abort();
  run_task(rt, [&]() -> asio::awaitable<bool> {
    co_await handle.join();
    co_return true;
  });
  // The channel still works after the cancelled wait.
  EXPECT_TRUE(sender.send(7));
  auto item = run_task(
      rt, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await receiver.receive(); });
  EXPECT_EQ(item, 7);
}

}  // namespace
}  // namespace tessavon
