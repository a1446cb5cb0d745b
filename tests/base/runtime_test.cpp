#include "base/runtime.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace tessavon {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesTheTask) {
  Runtime rt(1, 2);
  std::promise<std::pair<bool, int>> done;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto worker = std::this_thread::get_id();
        auto [elsewhere, value] = co_await on_blocking(rt.blocking(), [worker] {
          return std::pair(std::this_thread::get_id() != worker, 42);
        });
        co_await on_blocking(rt.blocking(), [] {});  // the void form
        bool back_on_worker = std::this_thread::get_id() == worker;
        done.set_value({elsewhere && back_on_worker, value});
      },
      asio::detached);
  auto result = done.get_future().get();
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 42);
}

}  // namespace
}  // namespace tessavon
