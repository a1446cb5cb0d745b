#include "app/events.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tessavon {
namespace {

TEST(OnRunEvent, RefusesOnlyTheUsersExitAndSavesThePlacementAtExit) {
  int written = 0, shown = 0;
  RunEventActions actions{true, [&] { ++written; }, [&] { ++shown; }};
  using K = RunEvent::Kind;
  EXPECT_TRUE(on_run_event({K::ExitRequested, std::nullopt, false}, actions));
  EXPECT_FALSE(on_run_event({K::ExitRequested, 0, false}, actions));  // Quit
  EXPECT_FALSE(on_run_event({K::ExitRequested, 3, false}, actions));  // a restart
  EXPECT_FALSE(on_run_event({K::Reopen, std::nullopt, true}, actions));
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(on_run_event({K::Reopen, std::nullopt, false}, actions));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(written, 0);
  EXPECT_FALSE(on_run_event({K::Exit, std::nullopt, false}, actions));
  EXPECT_EQ(written, 1);
  EXPECT_FALSE(on_run_event({K::Other, std::nullopt, false}, actions));

  RunEventActions early{false, [&] { ++written; }, [&] { ++shown; }};
  on_run_event({K::Exit, std::nullopt, false}, early);
  on_run_event({K::Reopen, std::nullopt, false}, early);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(shown, 1);
}

TEST(OnGlobalShortcut, OnePressIsOneCommandAndReleasesCountForNothing) {
  std::vector<ShortcutCommand> sent;
  auto send = [&](ShortcutCommand c) {
    sent.push_back(c);
    return true;
  };
  const Shortcut record{true, true, true, "R"};
  const Shortcut moment{true, true, true, "S"};
  on_global_shortcut(record, true, true, send);
  on_global_shortcut(record, false, true, send);
  on_global_shortcut(moment, true, true, send);
  on_global_shortcut(moment, false, true, send);
  on_global_shortcut({true, true, false, "S"}, true, true, send);  // not the moment shortcut
  EXPECT_EQ(sent, (std::vector<ShortcutCommand>{ShortcutCommand::RecordPressed,
                                                ShortcutCommand::ScreenMoment,
                                                ShortcutCommand::RecordPressed}));
  on_global_shortcut(record, true, false, send);  // no shared state yet
  EXPECT_EQ(sent.size(), 3u);
  // A full channel drops the press without a word.
  on_global_shortcut(record, true, true, [](ShortcutCommand) { return false; });
}

}  // namespace
}  // namespace tessavon
