#include "recorder/stream_events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tessavon {
namespace {

using E = AudioSocketEvent;

TEST(ForwardStreamEvents, HandsEachEventInOrderUntilTheSocketTaskEnds) {
  asio::io_context io;
  auto [commands, receiver] = make_command_channel(io.get_executor());
  auto events = make_unbounded_channel<E>(io.get_executor());
  events.first.send(E{E::SocketState{StreamState::Live}});
  events.first.send(E{E::FinalText{"hello"}});
  events.first.send(E{E::Closed{"gone", 4003}});
  // The socket task has ended: only what it queued is left.
  events.first = make_unbounded_channel<E>(io.get_executor()).first;
  asio::co_spawn(io, forward_stream_events("s-1", std::move(events.second), commands),
                 asio::detached);
  io.run();  // returns once the forwarder has ended

  std::vector<std::size_t> kinds;
  while (auto command = receiver.try_receive()) {
    const auto* stream = std::get_if<RecorderCommand::StreamEvent>(&command->kind);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->session_id, "s-1");
    kinds.push_back(stream->event->kind.index());
    if (const auto* text = std::get_if<E::FinalText>(&stream->event->kind)) {
      EXPECT_EQ(text->text, "hello");
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 6, 1}));
}

TEST(ForwardStreamEvents, EndsWhenTheRecorderLoopHasEnded) {
  asio::io_context io;
  auto channel = make_command_channel(io.get_executor());
  auto events = make_unbounded_channel<E>(io.get_executor());
  events.first.send(E{E::AfterCall{}});
  {
    auto gone = std::move(channel.second);  // the loop ends
  }
  asio::co_spawn(io, forward_stream_events("s-1", std::move(events.second), channel.first),
                 asio::detached);
  io.run();  // returns although the socket task's sender is still there
  EXPECT_FALSE(events.first.send(E{E::AfterCall{}}));  // the forwarder has let go
}

}  // namespace
}  // namespace tessavon
