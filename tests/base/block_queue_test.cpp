#include "base/block_queue.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using Kind = BlockReceiver<int>::Next::Kind;

TEST(BlockQueue, RefusesWhenFullAndKeepsOrder) {
  auto [sender, receiver] = make_block_queue<int>(3);
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  EXPECT_TRUE(sender.try_send(3));
  EXPECT_FALSE(sender.try_send(4));  // full: refused at once
  auto first = receiver.receive_for(0ms);
  ASSERT_EQ(first.kind, Kind::Item);
  EXPECT_EQ(*first.item, 1);
  EXPECT_TRUE(sender.try_send(5));
  std::vector<int> rest;
  while (auto item = receiver.try_receive()) rest.push_back(*item);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 5}));
  EXPECT_EQ(receiver.receive_for(10ms).kind, Kind::TimedOut);
}

TEST(BlockQueue, EndsWhenTheLastSenderGoesAfterWhatIsQueued) {
  auto [sender, receiver] = make_block_queue<int>(100);
  {
    auto copy = sender;
    EXPECT_TRUE(copy.try_send(7));
    sender = BlockSender<int>();
    EXPECT_EQ(receiver.receive_for(0ms).kind, Kind::Item);
    EXPECT_EQ(receiver.receive_for(10ms).kind, Kind::TimedOut);  // a copy still lives
    EXPECT_TRUE(copy.try_send(8));
  }
  auto last = receiver.receive_for(0ms);
  ASSERT_EQ(last.kind, Kind::Item);
  EXPECT_EQ(*last.item, 8);
  EXPECT_EQ(receiver.receive_for(1000ms).kind, Kind::Ended);
}

TEST(BlockQueue, CloseEndsItWhileCopiesLiveAndKeepsQueuedItems) {
  auto [sender, receiver] = make_block_queue<int>(100);
  auto kept_copy = sender;
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  sender.close();
  EXPECT_FALSE(kept_copy.try_send(3));
  EXPECT_EQ(*receiver.receive_for(0ms).item, 1);
  EXPECT_EQ(*receiver.receive_for(0ms).item, 2);
  EXPECT_EQ(receiver.receive_for(1000ms).kind, Kind::Ended);
}

TEST(BlockQueue, AWaitingReceiverWakesForAnItemAndForTheEnd) {
  auto [sender, receiver] = make_block_queue<int>(100);
  std::thread other([s = std::move(sender)]() mutable {
    s.try_send(42);
    s.close();
  });
  auto got = receiver.receive_for(10s);
  ASSERT_EQ(got.kind, Kind::Item);
  EXPECT_EQ(*got.item, 42);
  EXPECT_EQ(receiver.receive_for(10s).kind, Kind::Ended);
  other.join();
}

TEST(BlockQueue, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_block_queue<int>(100);
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.try_send(1));
}

}  // namespace
}  // namespace tessavon
