// The update offer's commands with the recorder's channel in the test's
// hands: Update now's check only when nothing is known, its answer words
// and errors, the download page of the known update, and Restart and update
// passing on the recorder's answer.

#include "shell/commands/update_commands.hpp"

#include <atomic>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_updater.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace tessavon::shell {
namespace {

const Latest kKnown{"9.0.1", "https://maker.test/download"};
const Latest kFound{"9.0.2", "https://maker.test/download/linux"};

class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() {
    auto [sender, receiver] = make_command_channel(rt.executor());
    commands.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
    parts.updater = &updater;
    parts.commands = &*commands;
    parts.last_check = &last_check;
    parts.check = [this]() -> asio::awaitable<std::optional<Latest>> {
      ++checks;
      co_return found;
    };
    parts.open_panel = [this] { ++panels; };
    parts.clock = &clock;
  }
  ~UpdateCommands() override { rt.stop(); }

  // Runs `update_now` while a recorder takes its command and answers with
  // `code`, or drops the slot when none; returns the answer and the offer
  // the recorder was handed.
  std::pair<Answer, std::optional<Latest>> update_now_with(std::optional<UpdateNowOutcome> code) {
    std::optional<Latest> handed;
    auto answer = testing::run_task(rt, [&]() -> asio::awaitable<std::optional<Answer>> {
      auto recorder = [&]() -> asio::awaitable<void> {
        auto command = co_await inbox->receive();
        auto& now = std::get<RecorderCommand::UpdateNow>(command->kind);
        handed = now.latest;
        if (code) std::move(now.reply).answer(*code);
      };
      asio::co_spawn(co_await asio::this_coro::executor, recorder(), asio::detached);
      co_return co_await update_now(status, parts);
    });
    return {std::move(*answer), std::move(handed)};
  }

  Runtime rt;
  StatusBlock status;
  testing::FakeUpdater updater;
  testing::FakeClock clock;
  std::optional<CommandSender> commands;
  std::optional<CommandReceiver> inbox;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_check;
  std::optional<Latest> found;
  std::atomic<int> checks{0};
  std::atomic<int> panels{0};
  UpdateCommandParts parts;
};

TEST_F(UpdateCommands, UpdateNowReadsTheManifestOnlyWhenNoUpdateIsKnown) {
  found = kFound;
  testing::LogCapture log;
  auto [answer, handed] = update_now_with(UpdateNowOutcome::Downloading);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"("downloading")");
  EXPECT_EQ(handed, kFound);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(panels.load(), 1);
  EXPECT_EQ(last_check.get(), clock.mono());
  EXPECT_EQ(status.get().update_pressed, clock.wall_ms());
  EXPECT_TRUE(
      log.contains("Tessavon 9.0.2 is available (looked for at Update now on the website)"));

  // Known already: no check, no offer handed over.
  status.change([](RecorderSnapshot& b) { b.update = kKnown; });
  auto [again, none] = update_now_with(UpdateNowOutcome::Installing);
  EXPECT_EQ(again.value(), R"("installing")");
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(UpdateCommands, UpdateNowAnswersTheRecordersWordOrWhyThereIsNone) {
  const std::pair<UpdateNowOutcome, const char*> words[] = {
      {UpdateNowOutcome::Installing, R"("installing")"},
      {UpdateNowOutcome::AfterCall, R"("after_call")"},
      {UpdateNowOutcome::Downloading, R"("downloading")"},
      {UpdateNowOutcome::Newest, R"("newest")"},
      {UpdateNowOutcome::Website, R"("website")"},
  };
  testing::LogCapture log;
  for (auto [code, word] : words) EXPECT_EQ(update_now_with(code).first.value(), word);
  EXPECT_TRUE(log.contains("Update now on the website: no newer version was found"));

  auto dropped = update_now_with(std::nullopt).first;
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "The recorder did not answer.");

  inbox.reset();  // the recorder has ended
  auto answer = testing::run_task(rt, [&]() -> asio::awaitable<std::optional<Answer>> {
    co_return co_await update_now(status, parts);
  });
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "The recorder is not running.");
}

TEST_F(UpdateCommands, OpenUpdateOpensTheKnownUpdatesPage) {
  Answer none = open_update(status, updater);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No new version is known.");
  status.change([](RecorderSnapshot& b) { b.update = kKnown; });
  EXPECT_EQ(open_update(status, updater).value(), "null");
  EXPECT_EQ(updater.pages, std::vector<std::string>{kKnown.url});
  updater.page_error = "That is not a Tessavon download page.";
  Answer refused = open_update(status, updater);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That is not a Tessavon download page.");
}

}  // namespace
}  // namespace tessavon::shell
