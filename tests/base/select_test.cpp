#include "base/select.hpp"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/runtime.hpp"
#include "support/run_task.hpp"

namespace tessavon {
namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
using namespace std::chrono_literals;
using testing::run_task;

TEST(Select, AReadyItemAndAnExpiredTimerLoseNothing) {
  Runtime rt;
  Channel channel(rt.executor(), 4);
  ASSERT_TRUE(channel.try_send(boost::system::error_code{}, 7));
  ChannelSelect<int, Channel> reader(channel);
  asio::steady_timer timer(rt.executor());
  timer.expires_at(asio::steady_timer::clock_type::now() - 1s);

  // The timer looked at first wins, and the item stays in the channel.
  auto first = run_task(rt, [&]() -> asio::awaitable<Selected<int>> {
    co_return co_await reader.next(timer, FirstLook::Timer);
  });
  EXPECT_TRUE(first.timed_out);
  EXPECT_FALSE(first.item);

  auto second = run_task(rt, [&]() -> asio::awaitable<Selected<int>> {
    co_return co_await reader.next(timer, FirstLook::Channel);
  });
  ASSERT_TRUE(second.item);
  EXPECT_EQ(*second.item, 7);

  // Empty now: the expired timer ends the wait.
  auto third = run_task(rt, [&]() -> asio::awaitable<Selected<int>> {
    co_return co_await reader.next(timer, FirstLook::Channel);
  });
  EXPECT_TRUE(third.timed_out);
}

TEST(Select, EveryItemSentDuringShortTicksArrivesInOrder) {
  // A producer thread sends while the task waits with a very short timer, so
  // items and timer expiries keep finishing together. (The producer does not
  // close the channel: closing drops what the channel still buffers.)
  Runtime rt;
  Channel channel(rt.executor(), 8);
  ChannelSelect<int, Channel> reader(channel);
  constexpr std::size_t kItems = 5000;
  std::thread producer([&] {
    for (int i = 0; i < static_cast<int>(kItems);) {
      if (channel.try_send(boost::system::error_code{}, i))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  auto received = run_task(rt, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (unsigned turn = 0;; ++turn) {
      timer.expires_after(std::chrono::microseconds(turn % 3 * 20));
      auto next = co_await reader.next(timer, turn % 2 ? FirstLook::Timer : FirstLook::Channel);
      if (next.closed) break;
      if (next.item) got.push_back(*next.item);
      if (got.size() == kItems) break;
    }
    co_return got;
  });
  producer.join();
  ASSERT_EQ(received.size(), kItems);
  for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(received[i], static_cast<int>(i));
}

TEST(Select, AClosedEmptyChannelEndsTheWait) {
  Runtime rt;
  Channel channel(rt.executor(), 1);
  ChannelSelect<int, Channel> reader(channel);
  asio::steady_timer timer(rt.executor());
  timer.expires_after(1h);
  std::thread([&] {
    std::this_thread::yield();
    channel.close();
  }).detach();
  auto result = run_task(
      rt, [&]() -> asio::awaitable<Selected<int>> { co_return co_await reader.next(timer); });
  EXPECT_TRUE(result.closed);
}

}  // namespace
}  // namespace tessavon
