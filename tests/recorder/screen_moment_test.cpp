// The recorder's screen-moment command: which session a moment goes to by
// the phase, and what is said when none or when signed out.
#include <gtest/gtest.h>

#include "recorder/recording.hpp"
#include "state/app_state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_notices.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using Asked = testing::FakeRecorderWindows::MomentAsked;

class ScreenMomentTest : public ::testing::Test {
 protected:
  ScreenMomentTest()
      : shared_(AppState::load(dir_.path(), dir_.path() / "models", rt_.executor())),
        recorder_(*shared_, clock_, StatusOutlets{}, setup()) {}
  ~ScreenMomentTest() override { rt_.stop(); }

  RecorderSetup setup() {
    ctx_->executor = rt_.executor();
    ctx_->blocking = &rt_.blocking();
    RecorderSetup setup;
    setup.ports.windows = &windows_;
    setup.ports.notices = &notices_;
    setup.context = ctx_;
    return setup;
  }

  void ask(const std::function<void(RecorderSnapshot&)>& status) {
    shared_->status.change([&](RecorderSnapshot& b) { status(b); });
    testing::run_task(rt_, [&]() -> asio::awaitable<int> {
      co_await handle_command(recorder_, *ctx_, RecorderCommand::ScreenMoment{});
      co_return 0;
    });
  }

  testing::TempDir dir_;
  Runtime rt_{1, 1};
  testing::FakeClock clock_;
  testing::FakeRecorderWindows windows_;
  testing::FakeNotices notices_;
  std::shared_ptr<AppState> shared_;
  std::shared_ptr<RecordingContext> ctx_ = std::make_shared<RecordingContext>();
  Recorder recorder_;
};

TEST_F(ScreenMomentTest, TheSessionComesFromTheRecordingOrTheNotetakersMeeting) {
  const std::string origin = current_origin(*shared_);
  struct Case {
    RecorderPhase phase;
    bool notetaker;
    std::optional<std::string> title;
    std::optional<Asked> want;
  };
  const Case cases[] = {
      {RecorderPhase::Recording, true, "Standup", Asked{"ses-rec", origin, "Standup"}},
      {RecorderPhase::Recording, false, std::nullopt, Asked{"ses-rec", origin, std::nullopt}},
      {RecorderPhase::Starting, true, "Standup", std::nullopt},
      {RecorderPhase::Stopping, true, "Standup", std::nullopt},
      {RecorderPhase::Idle, true, std::nullopt, Asked{"ses-nt", origin, "Notetaker's"}},
      {RecorderPhase::Detected, true, "Call", Asked{"ses-nt", origin, "Call"}},
      {RecorderPhase::Waiting, true, std::nullopt, Asked{"ses-nt", origin, "Notetaker's"}},
      {RecorderPhase::Idle, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    windows_.moments.clear();
    testing::LogCapture log;
    ask([&](RecorderSnapshot& b) {
      b.phase = c.phase;
      b.signed_in = true;
      b.session_id = "ses-rec";
      b.title = c.title;
      b.notetaker.reset();
      if (c.notetaker) b.notetaker = NotetakerMeeting{"ses-nt", std::nullopt, "Notetaker's"};
    });
    if (c.want) {
      EXPECT_EQ(windows_.moments, std::vector<Asked>{*c.want}) << phase_word(c.phase);
      EXPECT_TRUE(log.contains("screen moment asked for in session " + c.want->session_id));
    } else {
      EXPECT_TRUE(windows_.moments.empty()) << phase_word(c.phase);
      EXPECT_TRUE(log.contains("screen moment asked for while nothing records; left alone"));
    }
  }
  EXPECT_TRUE(notices_.shown.empty());
}

TEST_F(ScreenMomentTest, SignedOutItAsksToSignInFirst) {
  ask([](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Recording;
    b.signed_in = false;
    b.session_id = "ses-rec";
  });
  EXPECT_TRUE(windows_.moments.empty());
  EXPECT_EQ(notices_.shown,
            std::vector<std::string>{"Screen not captured: Sign in to Tessavon first."});
}

}  // namespace
}  // namespace tessavon
