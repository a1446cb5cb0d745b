#include "recorder/shortcut.hpp"

#include <set>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"

namespace tessavon {
namespace {

// The desktop's facility as the jobs see it.
class FakeShortcuts final : public platform::GlobalShortcuts {
 public:
  bool is_registered(const platform::KeyCombo& combo) override { return held.contains(combo.key); }
  platform::GrabOutcome register_combo(const platform::KeyCombo& combo) override {
    ++grabs;
    if (answer.kind == platform::GrabOutcome::Kind::Held) held.insert(combo.key);
    return answer;
  }
  Status unregister_combo(const platform::KeyCombo& combo) override {
    if (!release_error.empty()) return fail(release_error);
    held.erase(combo.key);
    return {};
  }

  std::set<char> held;
  int grabs = 0;
  platform::GrabOutcome answer;
  std::string release_error;
};

class ShortcutTest : public ::testing::Test {
 protected:
  ShortcutTest() : channel_(make_command_channel(io_.get_executor())) {}

  // The states the recorder heard, in order.
  std::vector<ShortcutState> heard(bool capture = false) {
    std::vector<ShortcutState> out;
    while (auto command = channel_.second.try_receive()) {
      if (capture) {
        out.push_back(std::get<RecorderCommand::CaptureShortcutStatus>(command->kind).state);
      } else {
        out.push_back(std::get<RecorderCommand::ShortcutStatus>(command->kind).state);
      }
    }
    return out;
  }

  CommandSender& sender() { return channel_.first; }

  boost::asio::io_context io_;
  std::pair<CommandSender, CommandReceiver> channel_;
  FakeShortcuts facility_;
  testing::LogCapture log_;
};

using State = ShortcutState;

TEST_F(ShortcutTest, DisabledAtStartIsOffOnceWithoutAGrab) {
  register_record_shortcut(&facility_, false, sender());
  EXPECT_EQ(heard(), std::vector<State>{State::Off});
  EXPECT_EQ(facility_.grabs, 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ShortcutTest, OffOnOffLogsBothLinesAndSavingAgainLogsNothing) {
  register_record_shortcut(&facility_, true, sender());
  register_record_shortcut(&facility_, true, sender());  // settings saved again
  register_record_shortcut(&facility_, false, sender());
  EXPECT_EQ(heard(), (std::vector<State>{State::On, State::On, State::Off}));
  EXPECT_EQ(facility_.grabs, 1);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"tessavon_desktop_lib::shortcut: info: keyboard shortcut "
                                      "Ctrl+Alt+Shift+R is on",
                                      "tessavon_desktop_lib::shortcut: info: keyboard shortcut "
                                      "Ctrl+Alt+Shift+R is off"}));
}

TEST_F(ShortcutTest, RefusalsBecomeStatesWithTheirWarnings) {
  struct Case {
    platform::GrabOutcome answer;
    State state;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{platform::GrabOutcome::Kind::Taken, "BadAccess"},
       State::Taken,
       {"keyboard shortcut Ctrl+Alt+Shift+R is taken by another app; pressing it does nothing "
        "in Tessavon"}},
      {{platform::GrabOutcome::Kind::Failed, "BadValue (2) when grabbing the key"},
       State::Unavailable,
       {"keyboard shortcut refused: BadValue (2) when grabbing the key",
        "keyboard shortcut Ctrl+Alt+Shift+R could not be set up"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    facility_.answer = c.answer;
    register_record_shortcut(&facility_, true, sender());
    EXPECT_EQ(heard(), std::vector<State>{c.state});
    ASSERT_EQ(log.lines().size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(log.lines()[i], "tessavon_desktop_lib::shortcut: warning: " + c.lines[i]);
    }
  }
  // A taken shortcut is tried again at the next run.
  facility_.answer = {};
  register_record_shortcut(&facility_, true, sender());
  EXPECT_EQ(heard(), std::vector<State>{State::On});
}

TEST_F(ShortcutTest, AReleaseThatFailsStillReportsOff) {
  register_record_shortcut(&facility_, true, sender());
  facility_.release_error = "BadValue (2) when letting the key go";
  testing::LogCapture log;
  register_record_shortcut(&facility_, false, sender());
  EXPECT_EQ(heard(), (std::vector<State>{State::On, State::Off}));
  EXPECT_TRUE(log.contains(
      "keyboard shortcut Ctrl+Alt+Shift+R could not be let go: BadValue (2) when letting the key "
      "go"));
}

TEST_F(ShortcutTest, AMissingFacilityGivesUnavailableOrOffSilently) {
  register_record_shortcut(nullptr, true, sender());
  register_record_shortcut(nullptr, false, sender());
  EXPECT_EQ(heard(), (std::vector<State>{State::Unavailable, State::Off}));
  capture_shortcut_wanted() = true;
  register_capture_shortcut(nullptr, &sender());
  capture_shortcut_wanted() = false;
  register_capture_shortcut(nullptr, &sender());
  EXPECT_EQ(heard(true), (std::vector<State>{State::Unavailable, State::Off}));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ShortcutTest, TheCaptureShortcutFollowsTheWantedFlag) {
  capture_shortcut_wanted() = false;
  register_capture_shortcut(&facility_, &sender());
  EXPECT_EQ(facility_.grabs, 0);
  capture_shortcut_wanted() = true;
  register_capture_shortcut(&facility_, &sender());
  capture_shortcut_wanted() = false;
  register_capture_shortcut(&facility_, &sender());
  EXPECT_EQ(heard(true), (std::vector<State>{State::Off, State::On, State::Off}));
  EXPECT_TRUE(log_.contains("keyboard shortcut Ctrl+Alt+Shift+S is on for this meeting"));
  EXPECT_TRUE(log_.contains("keyboard shortcut Ctrl+Alt+Shift+S is off"));
}

TEST_F(ShortcutTest, AStatusTheRecorderCannotTakeIsWarnedAbout) {
  for (std::size_t i = 0; i < kCommandCapacity; ++i) {
    ASSERT_FALSE(sender().try_send(RecorderCommand::CheckCalls{}));
  }
  register_record_shortcut(&facility_, false, sender());
  capture_shortcut_wanted() = false;
  register_capture_shortcut(&facility_, &sender());
  EXPECT_TRUE(log_.contains("the recorder did not hear how the keyboard shortcut stands"));
  EXPECT_TRUE(log_.contains("the recorder did not hear how the capture shortcut stands"));
}

}  // namespace
}  // namespace tessavon
