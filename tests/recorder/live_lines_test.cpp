#include "recorder/live_lines.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tessavon {
namespace {

using Forwarder =
    std::function<asio::awaitable<void>(std::string, UnboundedReceiver<LiveItem>, CommandSender)>;

struct Named {
  const char* name;
  Forwarder forward;
};

const Named kForwarders[] = {{"socket", forward_live_socket_lines},
                             {"engine", forward_engine_lines}};

TEST(LiveLines, ItemsReachTheRecorderInOrderWithTheSessionId) {
  for (const auto& [name, forward] : kForwarders) {
    SCOPED_TRACE(name);
    asio::io_context io;
    auto [items, item_receiver] = make_unbounded_channel<LiveItem>(io.get_executor());
    auto [recorder, inbox] = make_command_channel(io.get_executor());
    // More items than the command channel holds: the forwarder waits for room.
    const std::size_t count = kCommandCapacity + 6;
    ASSERT_TRUE(items.send(LiveItem{LiveItem::Reset{{{"A", "so far"}}}}));
    for (std::size_t i = 1; i < count; ++i) {
      ASSERT_TRUE(items.send(LiveItem{LiveItem::Final{{"", std::to_string(i)}}}));
    }
    items = UnboundedSender<LiveItem>(nullptr);  // the socket task has ended

    bool ended = false;
    asio::co_spawn(io, forward("s-1", std::move(item_receiver), recorder),
                   [&](std::exception_ptr) { ended = true; });
    recorder = CommandSender(nullptr);
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto command = co_await inbox.receive()) {
            auto& line = std::get<RecorderCommand::LiveLine>(command->kind);
            EXPECT_EQ(line.session_id, "s-1");
            if (const auto* reset = std::get_if<LiveItem::Reset>(&line.item->kind)) {
              seen.push_back("reset " + reset->lines.at(0).text);
            } else {
              seen.push_back(std::get<LiveItem::Final>(line.item->kind).line.text);
            }
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(ended);
    ASSERT_EQ(seen.size(), count);
    EXPECT_EQ(seen.front(), "reset so far");
    for (std::size_t i = 1; i < count; ++i) EXPECT_EQ(seen[i], std::to_string(i));
  }
}

TEST(LiveLines, TheForwarderEndsWhenTheRecorderHasEnded) {
  for (const auto& [name, forward] : kForwarders) {
    SCOPED_TRACE(name);
    asio::io_context io;
    auto [items, item_receiver] = make_unbounded_channel<LiveItem>(io.get_executor());
    auto [recorder, inbox] = make_command_channel(io.get_executor());
    std::optional<CommandReceiver> loop(std::move(inbox));
    loop.reset();  // the recorder loop has ended
    ASSERT_TRUE(items.send(LiveItem{LiveItem::Interim{std::nullopt}}));
    bool ended = false;
    asio::co_spawn(io, forward("s-1", std::move(item_receiver), std::move(recorder)),
                   [&](std::exception_ptr) { ended = true; });
    io.run();
    EXPECT_TRUE(ended);  // while the socket task still holds its sender
    EXPECT_FALSE(items.send(LiveItem{LiveItem::Interim{std::nullopt}}));
  }
}

}  // namespace
}  // namespace tessavon
