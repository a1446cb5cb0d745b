// The recorder's handling of a new version, with a fake updater and a probe
// whose microphone holders the test sets.
#include "recorder/update_handling.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "recorder/call_watch.hpp"
#include "recorder/recording.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_notices.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/fake_updater.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using Kind = DownloadState::Kind;

const Latest kOffer{"0.1.25", "https://tessavon.example/download"};

class HolderProbe final : public CallProbe {
 public:
  explicit HolderProbe(std::shared_ptr<std::vector<MicHolder>> holders)
      : holders_(std::move(holders)) {}
  std::vector<MicHolder> microphone_holders() override {
    std::lock_guard guard(lock_);
    return *holders_;
  }
  std::vector<ProbeWindow> windows() override { return {}; }
  std::vector<std::string> other_holders() override { return {}; }

 private:
  std::mutex lock_;
  std::shared_ptr<std::vector<MicHolder>> holders_;
};

using testing::FakeUpdater;

DownloadState download(Kind kind, std::string version = {}) {
  DownloadState state;
  state.kind = kind;
  state.version = std::move(version);
  return state;
}

DownloadState downloading(std::optional<std::uint8_t> percent) {
  DownloadState state;
  state.kind = Kind::Downloading;
  state.percent = percent;
  return state;
}

class UpdateHandlingTest : public ::testing::Test {
 protected:
  UpdateHandlingTest()
      : shared_(AppState::load(dir_.path(), dir_.path() / "models", rt_.executor())),
        recorder_(*shared_, clock_, StatusOutlets{}, setup()) {
    shared_->settings.change(
        [](Settings& s) { s.watch = {"teams", "zoom", "meet", "webex", "slack", "browser"}; });
  }
  ~UpdateHandlingTest() override { rt_.stop(); }

  RecorderSetup setup() {
    watch_ = std::make_shared<CallWatch>();
    watch_->pool = &rt_.blocking();
    watch_->probe.probe = std::make_shared<HolderProbe>(holders_);
    ctx_->executor = rt_.executor();
    ctx_->blocking = &rt_.blocking();
    RecorderSetup setup;
    setup.ports.windows = &windows_;
    setup.ports.updater = &updater_;
    setup.ports.notices = &notices_;
    setup.context = ctx_;
    setup.watch = watch_;
    return setup;
  }

  void handle(RecorderCommand command) {
    testing::run_task(rt_, [&]() -> asio::awaitable<int> {
      co_await handle_command(recorder_, *ctx_, std::move(command));
      co_return 0;
    });
  }

  // "ok" or the error of Restart and update.
  std::string install() {
    auto reply = make_reply<Status>();
    handle(RecorderCommand::InstallUpdate{std::move(reply.first)});
    auto answer = wait_for(reply.second);
    if (!answer) return "no answer";
    return answer->ok() ? "ok" : answer->error();
  }

  // The reply text of Update now.
  std::string update_now(std::optional<Latest> latest = std::nullopt) {
    auto reply = make_reply<UpdateNowOutcome>();
    handle(RecorderCommand::UpdateNow{std::move(latest), std::move(reply.first)});
    auto answer = wait_for(reply.second);
    return answer ? update_now_text(*answer) : "no answer";
  }

  template <class T>
  std::optional<T> wait_for(ReplyReceiver<T>& receiver) {
    return testing::run_task(rt_, [&]() -> asio::awaitable<std::optional<T>> {
      auto answer = co_await receiver.wait();
      co_return answer;
    });
  }

  void progress(DownloadState state) { handle(RecorderCommand::UpdateProgress{std::move(state)}); }

  // One pass of the call watch after `after`.
  void watch_pass(std::chrono::milliseconds after = 1500ms) {
    clock_.advance(after);
    testing::run_task(rt_, [&]() -> asio::awaitable<int> {
      co_await watch_calls(recorder_, *watch_);
      co_return 0;
    });
  }

  void set_status(const std::function<void(RecorderSnapshot&)>& change) {
    shared_->status.change(change);
  }
  void offer() {
    set_status([](RecorderSnapshot& b) { b.update = kOffer; });
  }
  void downloaded() {
    set_status([](RecorderSnapshot& b) {
      b.update = kOffer;
      b.download = download(Kind::Ready, "0.1.25");
    });
  }
  void call_on() { *holders_ = {{"zoom", 1}}; }

  // A recording as the start leaves it, and the state after its stop.
  void recording() {
    CurrentRecording rec;
    rec.session_id = "s-1";
    recorder_.recording = std::move(rec);
    set_status([](RecorderSnapshot& b) { b.phase = RecorderPhase::Recording; });
  }
  void stopped() {
    recorder_.recording.reset();
    set_status([](RecorderSnapshot& b) { b.phase = RecorderPhase::Idle; });
    announce_update(recorder_);
  }

  DownloadState state() { return shared_->status.get().download; }
  // How many times the state was published ("recorder-state" goes out once each).
  int published_count() const { return static_cast<int>(windows_.events.size()); }

  testing::TempDir dir_;
  Runtime rt_{1, 1};
  testing::FakeClock clock_;
  testing::FakeRecorderWindows windows_;
  std::shared_ptr<AppState> shared_;
  std::shared_ptr<std::vector<MicHolder>> holders_ = std::make_shared<std::vector<MicHolder>>();
  std::shared_ptr<CallWatch> watch_;
  FakeUpdater updater_;
  testing::FakeNotices notices_;
  std::shared_ptr<RecordingContext> ctx_ = std::make_shared<RecordingContext>();
  Recorder recorder_;
};

const std::string kAnnounced =
    "Tessavon update: Tessavon 0.1.25 is ready to download. Open Tessavon to update.";

TEST_F(UpdateHandlingTest, AnOfferIsAnnouncedOnceAndTheSameOfferChangesNothing) {
  handle(RecorderCommand::UpdateFound{kOffer});
  EXPECT_EQ(shared_->status.get().update, kOffer);
  EXPECT_EQ(notices_.shown, std::vector<std::string>{kAnnounced});
  EXPECT_EQ(local_state_snapshot(*shared_).notified_version, "0.1.25");
  const int published = published_count();
  EXPECT_GT(published, 0);

  handle(RecorderCommand::UpdateFound{kOffer});
  EXPECT_EQ(published_count(), published);
  // The same version at another address is a new offer, but was said.
  handle(RecorderCommand::UpdateFound{{"0.1.25", "https://tessavon.example/download/2"}});
  EXPECT_GT(published_count(), published);
  EXPECT_EQ(notices_.shown.size(), 1u);
}

TEST_F(UpdateHandlingTest, AnOfferFoundWhileRecordingIsSaidOnceAfterTheStop) {
  recording();
  handle(RecorderCommand::UpdateFound{kOffer});
  EXPECT_TRUE(notices_.shown.empty());
  EXPECT_EQ(local_state_snapshot(*shared_).notified_version, std::nullopt);

  stopped();
  EXPECT_EQ(notices_.shown, std::vector<std::string>{kAnnounced});
  // Found again later (as after a restart): not said again.
  set_status([](RecorderSnapshot& b) { b.update.reset(); });
  handle(RecorderCommand::UpdateFound{kOffer});
  stopped();
  EXPECT_EQ(notices_.shown.size(), 1u);
}

TEST_F(UpdateHandlingTest, RestartAndUpdateBeforeTheDownloadIsThereIsRefused) {
  for (Kind kind : {Kind::None, Kind::Checking, Kind::Downloading, Kind::Website, Kind::Failed}) {
    set_status([&](RecorderSnapshot& b) { b.download = download(kind); });
    EXPECT_EQ(install(), kNotDownloaded) << static_cast<int>(kind);
  }
  // An install already running answers yes and starts nothing new.
  set_status([](RecorderSnapshot& b) { b.download = download(Kind::Installing, "0.1.25"); });
  EXPECT_EQ(install(), "ok");
  EXPECT_TRUE(updater_.installs.empty());
}

TEST_F(UpdateHandlingTest, RestartAndUpdateInstallsAtOnceOnlyWhenNoCallIsOn) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool installs_now;
  };
  const std::vector<Case> cases = {
      {"free of calls", [] {}, true},
      {"a meeting app holds the microphone", [this] { call_on(); }, false},
      {"a call counts down",
       [this] {
         set_status([](auto& b) { b.phase = RecorderPhase::Detected; });
         recorder_.detected = DetectedCall{};
       },
       false},
      {"a call stopped by hand", [this] { set_status([](auto& b) { b.held = true; }); }, false},
      {"recording", [this] { recording(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holders_->clear();
    recorder_.detected.reset();
    recorder_.recording.reset();
    recorder_.update_installing = recorder_.update_after_call = false;
    updater_.installs.clear();
    set_status([](RecorderSnapshot& b) {
      b.phase = RecorderPhase::Idle;
      b.held = false;
    });
    downloaded();
    c.arrange();
    testing::LogCapture log;

    EXPECT_EQ(install(), "ok");
    if (c.installs_now) {
      EXPECT_EQ(updater_.installs, std::vector<std::string>{"0.1.25 now"});
      EXPECT_EQ(state(), download(Kind::Installing, "0.1.25"));
      EXPECT_TRUE(recorder_.update_installing);
    } else {
      EXPECT_TRUE(updater_.installs.empty());
      EXPECT_EQ(state(), download(Kind::AfterCall, "0.1.25"));
      EXPECT_TRUE(recorder_.update_after_call);
      EXPECT_TRUE(log.contains(
          "Restart and update pressed during a call; it installs once the call is over"));
    }
  }
}

TEST_F(UpdateHandlingTest, AFailedInstallLetsRecordingStartAgain) {
  downloaded();
  ASSERT_EQ(install(), "ok");
  ASSERT_TRUE(recorder_.update_installing);
  const auto start = [&] {
    return testing::run_task(rt_, [&] {
      return begin_recording(recorder_, *ctx_, std::nullopt, std::nullopt, StartSource::Shortcut);
    });
  };
  EXPECT_EQ(start().error(), "Tessavon is updating and starts again in a few seconds.");

  testing::LogCapture log;
  handle(RecorderCommand::UpdateFailed{"your disk is full"});
  EXPECT_FALSE(recorder_.update_installing || recorder_.update_after_call);
  EXPECT_EQ(state().kind, Kind::Failed);
  EXPECT_EQ(state().reason, "your disk is full");
  EXPECT_TRUE(
      log.contains("the update was not installed: your disk is full; recording is allowed again"));
  // Not refused for the update any more (this one fails for the missing sign-in).
  EXPECT_NE(start().error(), "Tessavon is updating and starts again in a few seconds.");
}

TEST_F(UpdateHandlingTest, AnInstallThatCannotBeginFailsAtOnce) {
  updater_.install_error = "the download is no longer here. Download it again";
  downloaded();
  EXPECT_EQ(install(), "ok");
  EXPECT_FALSE(recorder_.update_installing);
  EXPECT_EQ(state().kind, Kind::Failed);
  EXPECT_EQ(state().reason, "the download is no longer here. Download it again");
}

TEST_F(UpdateHandlingTest, ProgressIsPublishedOnlyWhenItChangesWhatThePagesShow) {
  struct Step {
    DownloadState state;
    bool publishes;
  };
  const std::vector<Step> steps = {
      {download(Kind::Checking), true},
      {download(Kind::Checking), false},
      {downloading(std::nullopt), true},
      {downloading(std::nullopt), false},
      {downloading(40), true},
      {downloading(40), false},
      {downloading(41), true},
      {download(Kind::Ready, "0.1.25"), true},
      {download(Kind::Ready, "0.1.25"), false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const int before = published_count();
    progress(steps[i].state);
    EXPECT_EQ(state(), steps[i].state) << i;
    EXPECT_EQ(published_count() > before, steps[i].publishes) << i;
  }
}

TEST_F(UpdateHandlingTest, ProgressIsIgnoredWhileAnInstallRunsOrWaits) {
  for (bool installing : {true, false}) {
    set_status([](RecorderSnapshot& b) { b.download = download(Kind::Installing, "0.1.25"); });
    recorder_.update_installing = installing;
    recorder_.update_after_call = !installing;
    progress(downloading(80));
    EXPECT_EQ(state(), download(Kind::Installing, "0.1.25"));
  }
}

TEST_F(UpdateHandlingTest, UpdateNowAnswersByTheOfferAndTheDownload) {
  struct Case {
    const char* name;
    std::optional<Latest> offer;
    DownloadState download;
    const char* answer;
    DownloadState after;
  };
  const std::vector<Case> cases = {
      {"no offer", std::nullopt, download(Kind::None), "newest", download(Kind::None)},
      {"waits for a call", kOffer, download(Kind::AfterCall, "0.1.25"), "after_call",
       download(Kind::AfterCall, "0.1.25")},
      {"installing", kOffer, download(Kind::Installing, "0.1.25"), "installing",
       download(Kind::Installing, "0.1.25")},
      {"nothing downloaded", kOffer, download(Kind::None), "downloading", download(Kind::Checking)},
      {"the website was offered", kOffer, download(Kind::Website), "downloading",
       download(Kind::Checking)},
      {"downloading", kOffer, downloading(10), "downloading", downloading(10)},
      {"downloaded", kOffer, download(Kind::Ready, "0.1.25"), "installing",
       download(Kind::Installing, "0.1.25")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.update_installing = recorder_.update_after_call = false;
    recorder_.update_now_pending = false;
    set_status([&](RecorderSnapshot& b) {
      b.update = c.offer;
      b.download = c.download;
    });
    EXPECT_EQ(update_now(), c.answer);
    EXPECT_EQ(state(), c.after);
  }
}

// A build that cannot download an update itself goes the website's way, and
// Update now says so.
TEST_F(UpdateHandlingTest, UpdateNowInABuildThatCannotDownloadAnswersWebsite) {
  updater_.in_app = false;
  EXPECT_EQ(update_now(kOffer), "website");
  EXPECT_EQ(updater_.downloads, 1);
  EXPECT_EQ(state(), download(Kind::None)) << "nothing is downloading";
  // The updater's report of the page ends the press.
  DownloadState page = download(Kind::Website);
  page.opened = true;
  progress(page);
  EXPECT_FALSE(recorder_.update_now_pending);
}

TEST_F(UpdateHandlingTest, UpdateNowAfterAFailedInstallOpensTheDownloadPage) {
  offer();
  set_status([](RecorderSnapshot& b) {
    b.download.kind = Kind::Failed;
    b.download.reason = "your disk is full";
  });
  updater_.page_error = "no browser";
  testing::LogCapture log;
  EXPECT_EQ(update_now(), "website");
  EXPECT_EQ(updater_.pages, std::vector<std::string>{kOffer.url});
  EXPECT_TRUE(log.contains("the download page did not open: no browser"));
  EXPECT_EQ(updater_.downloads, 0);
}

TEST_F(UpdateHandlingTest, UpdateNowSendsCopiesThatCannotUpdateThemselvesToTheWebsite) {
  updater_.not_writable = "Tessavon cannot replace itself in /opt/tessavon.";
  EXPECT_EQ(update_now(kOffer), "website");
  EXPECT_EQ(shared_->status.get().update, kOffer);
  EXPECT_EQ(state().kind, Kind::Failed);
  EXPECT_EQ(state().reason, "Tessavon cannot replace itself in /opt/tessavon.");
  EXPECT_EQ(updater_.pages, std::vector<std::string>{kOffer.url});
  EXPECT_FALSE(recorder_.update_now_pending);

  // An offer whose download already failed into the website: pressed
  // again, without waiting on it.
  updater_.not_writable.reset();
  updater_.failed_version = "0.1.25";
  set_status([](RecorderSnapshot& b) { b.download = download(Kind::None); });
  EXPECT_EQ(update_now(), "website");
  EXPECT_EQ(updater_.downloads, 1);
  EXPECT_FALSE(recorder_.update_now_pending);
}

TEST_F(UpdateHandlingTest, UpdateNowDuringACallInstallsAfterTheCall) {
  downloaded();
  call_on();
  EXPECT_EQ(update_now(), "after_call");
  EXPECT_EQ(state(), download(Kind::AfterCall, "0.1.25"));
  EXPECT_FALSE(recorder_.update_now_pending);
  EXPECT_TRUE(updater_.installs.empty());
}

TEST_F(UpdateHandlingTest, UpdateNowWhileRecordingDownloadsAndInstallsAfterTheStop) {
  recording();
  EXPECT_EQ(update_now(kOffer), "after_call");
  EXPECT_TRUE(recorder_.update_now_pending);
  EXPECT_EQ(updater_.downloads, 0);
  watch_pass();
  EXPECT_EQ(updater_.downloads, 0);

  stopped();
  watch_pass();
  EXPECT_EQ(updater_.downloads, 1);
  EXPECT_EQ(state(), download(Kind::Checking));
  watch_pass();
  EXPECT_EQ(updater_.downloads, 1);

  progress(downloading(50));
  EXPECT_TRUE(recorder_.update_now_pending);
  EXPECT_TRUE(updater_.installs.empty());
  progress(download(Kind::Ready, "0.1.25"));
  EXPECT_EQ(updater_.installs, std::vector<std::string>{"0.1.25 now"});
  EXPECT_EQ(state(), download(Kind::Installing, "0.1.25"));
  EXPECT_FALSE(recorder_.update_now_pending);
}

TEST_F(UpdateHandlingTest, AnInstallThatWaitedForTheCallGoesThroughTheUpdater) {
  downloaded();
  call_on();
  ASSERT_EQ(install(), "ok");
  holders_->clear();
  // The call watch's install once the call is over.
  watch_pass();
  EXPECT_EQ(updater_.installs, std::vector<std::string>{"0.1.25 after the call"});
  EXPECT_EQ(state(), download(Kind::Installing, "0.1.25"));
}

}  // namespace
}  // namespace tessavon
