#include "recorder/status.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "recorder/shortcut.hpp"
#include "state/app_state.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using Phase = RecorderPhase;

RecorderSnapshot block_in(Phase phase) {
  auto b = initial_snapshot("https://app.example");
  b.phase = phase;
  b.signed_in = true;
  return b;
}

TEST(TrayViewTest, TextsFollowThePhaseAndTheStatus) {
  struct Case {
    std::string name;
    RecorderSnapshot block;
    std::string status;
    std::string toggle;
    bool enabled;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, RecorderSnapshot b, std::string status, std::string toggle,
                 bool enabled) {
    cases.push_back({std::move(name), std::move(b), std::move(status), std::move(toggle), enabled});
  };
  {
    auto b = block_in(Phase::Idle);
    b.signed_in = false;
    add("idle signed out", b, "Not signed in", "Start recording", false);
  }
  add("idle", block_in(Phase::Idle), "Watching for calls", "Start recording", true);
  {
    auto b = block_in(Phase::Idle);
    b.auto_record = false;
    b.shortcut = ShortcutState::On;
    add("idle, not watching", b, "Not watching for calls", "Start recording (Ctrl+Alt+Shift+R)",
        true);
  }
  {
    auto b = block_in(Phase::Idle);
    b.notetaker = NotetakerMeeting{"n-1", {}, {}};
    add("idle with the notetaker", b, "Your notetaker is recording", "Start recording", true);
  }
  // Idle, the tray says what the status strip says.
  {
    auto b = block_in(Phase::Idle);
    b.held = true;
    b.calls = {CallEntry{CallApp::Zoom, "Zoom has the microphone", {}}};
    add("idle, a call left alone", b, "Leaving this call alone", "Start recording", true);
  }
  {
    auto b = block_in(Phase::Idle);
    b.calls = {CallEntry{CallApp::Zoom, "Zoom has the microphone", {}}};
    add("idle, a call seen", b, "Zoom call seen", "Start recording", true);
  }
  add("detected, no app", block_in(Phase::Detected), "A call seen", "Start recording", true);
  {
    auto b = block_in(Phase::Detected);
    b.app = CallApp::Browser;
    add("detected in a browser", b, "a browser call seen", "Start recording", true);
  }
  for (auto [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"notetaker_joining", "Waiting for your notetaker"},
           {"notetaker_recording", "Waiting for your notetaker"},
           {"meeting_in_progress", "Waiting for your other recording"},
           {"something_else", "Waiting to record"}}) {
    auto b = block_in(Phase::Waiting);
    b.waiting = WaitingInfo{code, "", 30, {}, false};
    add("waiting " + code, b, text, "Start recording", true);
  }
  add("starting", block_in(Phase::Starting), "Starting the recording", "Stop recording", false);
  {
    auto b = block_in(Phase::Recording);
    b.shortcut = ShortcutState::On;
    b.signed_in = false;
    add("recording without a title", b, "Recording: call",
        "Stop recording (Ctrl+Alt+Shift+R twice)", true);
  }
  {
    auto b = block_in(Phase::Recording);
    b.title = "Weekly sync";
    b.notetaker = NotetakerMeeting{"n-1", {}, {}};
    add("recording with a title", b, "Recording: Weekly sync", "Stop recording", true);
  }
  add("stopping", block_in(Phase::Stopping), "Saving the recording", "Stop recording", false);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = tray_view(c.block);
    EXPECT_EQ(view.status_text, c.status);
    EXPECT_EQ(view.toggle_text, c.toggle);
    EXPECT_EQ(view.toggle_enabled, c.enabled);
    EXPECT_EQ(view.tooltip, "Tessavon: " + c.status);
    EXPECT_EQ(view.badged, is_busy(c.block.phase));
    EXPECT_EQ(view.auto_checked, c.block.auto_record);
  }
}

TEST(TrayViewTest, ALongMultibyteTitleIsCutOnACharacterBoundaryInTheTrayOnly) {
  RecorderSnapshot b;
  b.phase = RecorderPhase::Recording;
  std::string title;
  for (int i = 0; i < 300; ++i) title += "\xC3\xA9";  // 300 characters of two bytes
  b.title = title;
  const auto view = tray_view(b);
  EXPECT_EQ(view.status_text, "Recording: " + title.substr(0, 160) + "\u2026");
  EXPECT_EQ(view.tooltip, "Tessavon: " + view.status_text);
  EXPECT_NE(write_recorder_snapshot(b).find(title), std::string::npos);
  b.title = title.substr(0, 160);  // exactly 80: nothing is cut
  EXPECT_EQ(tray_view(b).status_text, "Recording: " + title.substr(0, 160));
}

TEST(TrayViewTest, TheUpdateEntryShowsOnlyOutsideARecording) {
  using Kind = DownloadState::Kind;
  auto b = block_in(Phase::Idle);
  EXPECT_FALSE(tray_view(b).update_text);
  b.update = Latest{"0.2.0", "https://download.example/"};
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind::None, "Download Tessavon 0.2.0"},
      {Kind::Failed, "Download Tessavon 0.2.0"},
      {Kind::Website, "Download Tessavon 0.2.0"},
      {Kind::Checking, "Downloading Tessavon 0.2.0"},
      {Kind::Downloading, "Downloading Tessavon 0.2.0"},
      {Kind::Ready, "Tessavon 0.2.1 is ready to install"},
      {Kind::AfterCall, "Tessavon 0.2.1 installs after your call"},
      {Kind::Installing, "Updating Tessavon"},
  };
  for (const auto& [kind, text] : cases) {
    b.download.kind = kind;
    b.download.version = "0.2.1";
    EXPECT_EQ(tray_view(b).update_text, text);
  }
  b.phase = Phase::Recording;
  EXPECT_FALSE(tray_view(b).update_text);
}

class PublishTest : public ::testing::Test {
 protected:
  PublishTest()
      : shared_(AppState::load(dir_.path(), dir_.path() / "models", io_.get_executor())),
        publisher_(*shared_,
                   StatusOutlets{[this](const TrayView& view) { trays_.push_back(view); },
                                 [this] { ++capture_jobs_; }},
                   windows_) {
    capture_shortcut_wanted() = false;
  }

  void change(const std::function<void(RecorderSnapshot&)>& fn) { shared_->status.change(fn); }

  testing::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<AppState> shared_;
  testing::FakeRecorderWindows windows_;
  BarDismissal& dismissal_ = windows_.dismissal;
  std::vector<TrayView> trays_;
  int capture_jobs_ = 0;
  StatusPublisher publisher_;
};

TEST_F(PublishTest, NothingChangedSendsNothingAndLevelsAndPercentReachOnlyThePages) {
  change([](RecorderSnapshot& b) {
    b.update = Latest{"0.2.0", "u"};
    b.download.kind = DownloadState::Kind::Downloading;
  });
  publisher_.publish();
  EXPECT_EQ(trays_.size(), 1u);
  EXPECT_EQ(windows_.scripts.size(), 1u);
  ASSERT_EQ(windows_.events.size(), 1u);
  // The same snapshot again (as after each pass of the call watch) wakes no page.
  publisher_.publish();
  EXPECT_EQ(windows_.events.size(), 1u);
  change([](RecorderSnapshot& b) {
    b.level_mic = 0.5f;
    b.download.percent = 40;
  });
  shared_->model_status.set(ModelStatus{true, false, ModelStatus::Download{1, 2}, {}, false});
  publisher_.publish();
  EXPECT_EQ(trays_.size(), 1u);
  EXPECT_EQ(windows_.scripts.size(), 1u);
  ASSERT_EQ(windows_.events.size(), 2u);
  // The event carries the newest levels, percent and models.
  EXPECT_NE(windows_.events[1].find(R"("levels":{"mic":0.5,)"), std::string::npos);
  EXPECT_NE(windows_.events[1].find(R"("percent":40)"), std::string::npos);
  EXPECT_NE(windows_.events[1].find(R"("downloading":[1,2])"), std::string::npos);
  // Back to what was sent before is news again.
  change([](RecorderSnapshot& b) { b.level_mic = 0.0f; });
  shared_->model_status.set(ModelStatus{});
  change([](RecorderSnapshot& b) { b.download.percent.reset(); });
  publisher_.publish();
  EXPECT_EQ(windows_.events.size(), 3u);
}

TEST_F(PublishTest, TheTrayFollowsAHeldCallAndTheCallsSeen) {
  change([](RecorderSnapshot& b) { b.signed_in = true; });
  publisher_.publish();
  ASSERT_EQ(trays_.size(), 1u);
  EXPECT_EQ(trays_.back().status_text, "Watching for calls");
  change([](RecorderSnapshot& b) { b.calls = {CallEntry{CallApp::Teams, "window", {}}}; });
  publisher_.publish();
  EXPECT_EQ(trays_.back().status_text, "Microsoft Teams call seen");
  change([](RecorderSnapshot& b) { b.held = true; });
  publisher_.publish();
  EXPECT_EQ(trays_.back().status_text, "Leaving this call alone");
  change([](RecorderSnapshot& b) {
    b.held = false;
    b.calls.clear();
  });
  publisher_.publish();
  EXPECT_EQ(trays_.back().status_text, "Watching for calls");
}

TEST_F(PublishTest, ThePortalHearsWhetherARecordingIsUnderWay) {
  for (auto phase :
       {Phase::Idle, Phase::Starting, Phase::Recording, Phase::Stopping, Phase::Detected}) {
    change([&](RecorderSnapshot& b) { b.phase = phase; });
    publisher_.publish();
    ASSERT_FALSE(windows_.scripts.empty());
    const bool busy = windows_.scripts.back().find(R"({"recording":true,)") != std::string::npos;
    EXPECT_EQ(busy, is_busy(phase)) << phase_word(phase);
  }
  change([](RecorderSnapshot& b) {
    b.phase = Phase::Recording;
    b.session_id = "s-1";
    b.started_at = 1700000000000;
  });
  publisher_.publish();
  EXPECT_EQ(windows_.scripts.back(),
            "window.dispatchEvent(new CustomEvent('tessavon-desktop-recording', { detail: "
            R"({"recording":true,"session_id":"s-1","started_at":1700000000000} })))");
}

TEST_F(PublishTest, ABarDismissedBeforeTheSessionStaysClosedForThatMeetingOnly) {
  change([](RecorderSnapshot& b) { b.phase = Phase::Starting; });
  publisher_.publish();
  EXPECT_EQ(windows_.opened, 1);
  dismissal_.dismiss(std::nullopt);  // closed while no meeting is known
  windows_.bar = false;
  change([](RecorderSnapshot& b) {
    b.phase = Phase::Recording;
    b.session_id = "s-1";
  });
  publisher_.publish();
  EXPECT_EQ(windows_.opened, 1) << "the mark binds to s-1";
  change([](RecorderSnapshot& b) { b.phase = Phase::Stopping; });
  publisher_.publish();
  EXPECT_EQ(windows_.opened, 1);
  // A later recording of another meeting shows the bar again.
  change([](RecorderSnapshot& b) {
    b.phase = Phase::Recording;
    b.session_id = "s-2";
  });
  publisher_.publish();
  EXPECT_EQ(windows_.opened, 2);
  // Idle: not wanted, closed later.
  change([](RecorderSnapshot& b) {
    b.phase = Phase::Idle;
    b.session_id.reset();
  });
  publisher_.publish();
  EXPECT_EQ(windows_.closing_later, 1);
}

TEST_F(PublishTest, TheCaptureShortcutIsWantedOnlyWithAMeetingToTakeMomentsInto) {
  struct Step {
    Phase phase;
    bool session;
    bool notetaker;
    bool wanted;
  };
  const std::vector<Step> steps = {
      {Phase::Idle, false, false, false},    {Phase::Idle, false, true, true},
      {Phase::Starting, true, true, false},  {Phase::Recording, false, false, false},
      {Phase::Recording, true, false, true}, {Phase::Stopping, true, false, false},
  };
  int jobs = 0;
  bool last = false;
  for (const auto& step : steps) {
    change([&](RecorderSnapshot& b) {
      b.phase = step.phase;
      b.session_id = step.session ? std::optional<std::string>("s-1") : std::nullopt;
      b.notetaker = step.notetaker ? std::optional(NotetakerMeeting{"n-1", {}, {}}) : std::nullopt;
    });
    publisher_.publish();
    EXPECT_EQ(capture_shortcut_wanted().load(), step.wanted) << phase_word(step.phase);
    if (step.wanted != last) ++jobs;
    last = step.wanted;
    EXPECT_EQ(capture_jobs_, jobs);
  }
  // Never with the shortcuts switched off.
  shared_->settings.change([](Settings& s) { s.shortcut_enabled = false; });
  change([](RecorderSnapshot& b) { b.phase = Phase::Recording; });
  publisher_.publish();
  EXPECT_FALSE(capture_shortcut_wanted().load());
}

}  // namespace
}  // namespace tessavon
