#include "recorder_api/commands.hpp"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/tray.hpp"  // the tray's Quit on a full channel

namespace tessavon {
namespace {

using namespace std::chrono_literals;

RecorderCommand titled_start(std::string title) {
  return RecorderCommand::Start{std::nullopt, std::move(title)};
}

const std::optional<std::string>& start_title(const RecorderCommand& command) {
  return std::get<RecorderCommand::Start>(command.kind).title;
}

// Runs `io` on a thread of its own for the test's length.
struct RunningIo {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~RunningIo() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// Runs `task` on `io` and keeps what it gives.
template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> asio::awaitable<void> {
        out.emplace(co_await std::move(task));
      },
      asio::detached);
}

// The recorder waits on its inbox and a timer at once. When the timer wins,
// the wait on the inbox is cancelled, and the channel refuses sends while it
// has room until the recorder waits again: a shortcut pressed then was lost.
TEST(CommandChannelTest, CommandsSentAfterAWaitLostToATimerAreQueuedInOrder) {
  asio::io_context io;
  auto channel = make_command_channel(io.get_executor());
  CommandSender& sender = channel.first;
  CommandReceiver& receiver = channel.second;
  asio::steady_timer timer(io, 0ms);
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto results =
            co_await asio::experimental::make_parallel_group(
                receiver.channel().async_receive(asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        timer_won = std::get<0>(results)[0] == 1;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(timer_won);

  EXPECT_FALSE(sender.try_send(titled_start("first")));
  EXPECT_FALSE(sender.try_send(titled_start("second")));
  auto first = receiver.try_receive();
  auto second = receiver.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(start_title(*first), "first");
  EXPECT_EQ(start_title(*second), "second");
  io.restart();
  io.run();
}

enum class ChannelState { Open, Full, Closed };
enum class Way { Awaited, Try, Blocking };

TEST(CommandChannelTest, EachWayOfSendingInEachStateOfTheChannel) {
  for (auto state : {ChannelState::Open, ChannelState::Full, ChannelState::Closed}) {
    for (auto way : {Way::Awaited, Way::Try, Way::Blocking}) {
      SCOPED_TRACE(::testing::Message()
                   << "state " << static_cast<int>(state) << " way " << static_cast<int>(way));
      RunningIo run;
      auto [sender, receiver] = make_command_channel(run.io.get_executor());
      std::optional<CommandReceiver> inbox(std::move(receiver));
      if (state == ChannelState::Full) {
        for (std::size_t i = 0; i < kCommandCapacity; ++i) {
          ASSERT_FALSE(sender.try_send(RecorderCommand::CheckCalls{}));
        }
      }
      if (state == ChannelState::Closed) inbox.reset();

      std::future<bool> sent;
      if (way == Way::Try) {
        auto back = sender.try_send(titled_start("kept"));
        if (state == ChannelState::Open) {
          EXPECT_FALSE(back);
        } else {
          // Refused at once and handed back whole.
          ASSERT_TRUE(back);
          EXPECT_EQ(start_title(*back), "kept");
        }
        continue;
      }
      if (way == Way::Awaited) {
        sent = asio::co_spawn(run.io, sender.send(titled_start("awaited")), asio::use_future);
      } else {
        sent = std::async(std::launch::async,
                          [&sender] { return sender.send_blocking(titled_start("blocking")); });
      }
      if (state == ChannelState::Full) {
        // It waits for room, and gets it when the loop takes one command.
        EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
        ASSERT_TRUE(inbox->try_receive());
      }
      EXPECT_EQ(sent.get(), state != ChannelState::Closed);
      if (state == ChannelState::Closed) continue;
      // The command is queued behind those that were there.
      std::optional<RecorderCommand> last;
      while (auto command = inbox->try_receive()) last = std::move(command);
      ASSERT_TRUE(last);
      EXPECT_TRUE(start_title(*last).has_value());
    }
  }
}

TEST(CommandChannelTest, ASenderWaitingForRoomGivesUpWhenTheLoopEnds) {
  RunningIo run;
  auto [sender, receiver] = make_command_channel(run.io.get_executor());
  std::optional<CommandReceiver> inbox(std::move(receiver));
  for (std::size_t i = 0; i < kCommandCapacity; ++i) {
    ASSERT_FALSE(sender.try_send(RecorderCommand::CheckCalls{}));
  }
  auto sent = asio::co_spawn(run.io, sender.send(RecorderCommand::Quit{}), asio::use_future);
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  inbox.reset();
  EXPECT_FALSE(sent.get());
}

TEST(CommandChannelTest, TheLoopTakesWhatIsQueuedAndEndsWhenTheLastSenderIsDropped) {
  asio::io_context io;
  auto [sender, receiver] = make_command_channel(io.get_executor());
  auto copy = std::make_optional(sender);
  EXPECT_FALSE(sender.try_send(titled_start("one")));
  EXPECT_FALSE(copy->try_send(titled_start("two")));
  sender = CommandSender(nullptr);
  std::vector<std::string> taken;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto command = co_await receiver.receive()) {
          taken.push_back(*start_title(*command));
          // The last sender goes while the loop waits on an empty channel.
          if (taken.size() == 2) copy.reset();
        }
        ended = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(taken, (std::vector<std::string>{"one", "two"}));
}

TEST(CommandChannelTest, AFullChannelStillEndsAfterItsCommandsWhenTheLastSenderGoes) {
  asio::io_context io;
  auto [sender, receiver] = make_command_channel(io.get_executor());
  for (std::size_t i = 0; i < kCommandCapacity; ++i) {
    ASSERT_FALSE(sender.try_send(RecorderCommand::CheckCalls{}));
  }
  { auto gone = std::move(sender); }
  std::size_t taken = 0;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await receiver.receive()) ++taken;
        ended = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(taken, kCommandCapacity);
}

TEST(CommandChannelTest, ADroppedSlotGivesEachSendersSentence) {
  asio::io_context io;
  auto [sender, receiver] = make_command_channel(io.get_executor());
  // A loop that drops every command unanswered.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) (void)co_await receiver.receive();
      },
      asio::detached);
  std::optional<Status> started;
  std::optional<Result<std::string>> updated;
  spawn_into(io, request_start(sender, std::nullopt), started);
  spawn_into(io, request_update_now(sender, std::nullopt), updated);
  io.run();
  ASSERT_TRUE(started && updated);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), "The recorder is not running.");
  ASSERT_FALSE(*updated);
  EXPECT_EQ(updated->error(), "The recorder did not answer.");
}

TEST(CommandChannelTest, AfterTheLoopHasEndedEverySenderSaysTheRecorderIsNotRunning) {
  asio::io_context io;
  auto [sender, receiver] = make_command_channel(io.get_executor());
  { auto gone = std::move(receiver); }
  std::optional<Status> started;
  std::optional<Result<std::string>> updated;
  spawn_into(io, request_start(sender, "Standup"), started);
  spawn_into(io, request_update_now(sender, std::nullopt), updated);
  io.run();
  ASSERT_TRUE(started && updated);
  EXPECT_EQ(started->error(), "The recorder is not running.");
  EXPECT_EQ(updated->error(), "The recorder is not running.");
}

TEST(CommandChannelTest, AnswersComeInQueueOrderBehindASlowHandler) {
  asio::io_context io;
  auto [sender, receiver] = make_command_channel(io.get_executor());
  // The stand-in service's answer to the start, released by the test.
  asio::steady_timer service_answer(io, asio::steady_timer::time_point::max());
  std::vector<std::string> answered;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto command = co_await receiver.receive()) {
          if (auto* start = std::get_if<RecorderCommand::Start>(&command->kind)) {
            (void)co_await service_answer.async_wait(asio::as_tuple(asio::use_awaitable));
            std::move(*start->reply).answer(Status());
          } else if (auto* stop = std::get_if<RecorderCommand::Stop>(&command->kind)) {
            std::move(*stop->reply).answer(fail("Nothing is recording."));
          } else if (auto* muted = std::get_if<RecorderCommand::SetMuted>(&command->kind)) {
            std::move(*muted->reply).answer(Status());
          }
        }
      },
      asio::detached);

  auto ask = [&](std::string name, auto make) {
    asio::co_spawn(
        io,
        [&, name, make]() -> asio::awaitable<void> {
          auto answer = co_await send_and_wait(sender, make);
          answered.push_back(name + (answer ? "" : ": " + answer.error()));
          if (name == "start") {
            // Nothing overtook the start while it waited for the service.
            EXPECT_TRUE(answered.size() == 1);
          }
        },
        asio::detached);
  };
  ask("start", [](StatusReply slot) { return RecorderCommand::Start{std::move(slot), {}}; });
  ask("stop", [](StatusReply slot) { return RecorderCommand::Stop{std::move(slot)}; });
  ask("mute", [](StatusReply slot) { return RecorderCommand::SetMuted{std::move(slot), true}; });
  // Let everything queue and the start wait on the service.
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_TRUE(answered.empty());
  service_answer.cancel();
  sender = CommandSender(nullptr);
  io.run();
  EXPECT_EQ(answered, (std::vector<std::string>{"start", "stop: Nothing is recording.", "mute"}));
}

// The tray's Quit on a full channel, in a child process.
void quit_from_the_tray_on_a_full_channel() {
  asio::io_context io;
  auto channel = make_command_channel(io.get_executor());
  auto& sender = channel.first;
  for (std::size_t i = 0; i < kCommandCapacity; ++i) {
    (void)sender.try_send(RecorderCommand::CheckCalls{});
  }
  TrayActions actions;
  actions.app_ready = true;
  actions.try_send = [&sender](TrayCommand command) { return try_send_tray(sender, command); };
  actions.exit_now = [](int code) { std::_Exit(code); };
  on_tray_menu("quit", actions, nullptr);
  std::_Exit(3);  // the program went on
}

TEST(CommandChannelTest, ATrayQuitThatCannotBeQueuedEndsTheProgramWithZero) {
  EXPECT_EXIT(quit_from_the_tray_on_a_full_channel(), ::testing::ExitedWithCode(0), "");
}

TEST(CommandChannelTest, TrayAndShortcutCommandsBecomeTheirKinds) {
  asio::io_context io;
  auto [sender, receiver] = make_command_channel(io.get_executor());
  EXPECT_TRUE(try_send_tray(sender, TrayCommand::Start));
  EXPECT_TRUE(try_send_tray(sender, TrayCommand::Stop));
  EXPECT_TRUE(try_send_tray(sender, TrayCommand::SettingsChanged));
  EXPECT_TRUE(try_send_tray(sender, TrayCommand::Quit));
  EXPECT_TRUE(try_send_shortcut(sender, ShortcutCommand::RecordPressed));
  EXPECT_TRUE(try_send_shortcut(sender, ShortcutCommand::ScreenMoment));
  std::vector<std::size_t> kinds;
  while (auto command = receiver.try_receive()) kinds.push_back(command->kind.index());
  // Start, Stop, SettingsChanged, Quit, RecordPressed, ScreenMoment.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 3, 7, 18, 20}));
}

}  // namespace
}  // namespace tessavon
