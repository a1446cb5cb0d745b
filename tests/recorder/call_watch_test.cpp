#include "recorder/call_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio_server.hpp"
#include "platform/window_list.hpp"
#include "recorder/call_states.hpp"
#include "recorder/recording.hpp"
#include "state/app_state.hpp"
#include "state/notify.hpp"
#include "support/eventually.hpp"
#include "support/fake_account.hpp"
#include "support/fake_audio_server.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_updater.hpp"
#include "support/log_capture.hpp"
#include "support/private_pulse.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_steps.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

// The microphone holders and windows the next probes see.
struct Desk {
  std::mutex lock;
  std::vector<MicHolder> holders;
  std::vector<ProbeWindow> windows;
};

class DeskProbe final : public CallProbe {
 public:
  explicit DeskProbe(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {}
  std::vector<MicHolder> microphone_holders() override {
    std::lock_guard guard(desk_->lock);
    return desk_->holders;
  }
  std::vector<ProbeWindow> windows() override {
    std::lock_guard guard(desk_->lock);
    return desk_->windows;
  }
  std::vector<std::string> other_holders() override { return {}; }

 private:
  std::shared_ptr<Desk> desk_;
};

class CountingNotifier final : public platform::Notifier {
 public:
  explicit CountingNotifier(std::vector<std::string>& shown) : shown_(shown) {}
  void notify(const std::string& title, const std::string& body) override {
    shown_.push_back(title + ": " + body);
  }

 private:
  std::vector<std::string>& shown_;
};

class CallWatchTest : public ::testing::Test {
 protected:
  CallWatchTest()
      : shared_(AppState::load(dir_.path(), dir_.path() / "models", rt_.executor())),
        recorder_(*shared_, clock_, StatusOutlets{}, setup()) {
    watch_.pool = &rt_.blocking();
    watch_.probe.probe = std::make_shared<DeskProbe>(desk_);
    steps_.begin = [this](Recorder& r, std::optional<CallRecord> call, std::optional<std::string>,
                          StartSource source) -> asio::awaitable<Status> {
      EXPECT_EQ(source, StartSource::CallWatch);
      begun_.push_back(*call);
      if (!start_error_.empty()) co_return fail(start_error_);
      CurrentRecording recording;
      recording.call = std::move(call);
      recording.session_id = "s-1";
      r.recording = std::move(recording);
      co_return Status{};
    };
    steps_.finish = [this](Recorder& r, StopCause cause,
                           std::optional<RecorderNotice> notice) -> asio::awaitable<void> {
      EXPECT_EQ(cause, StopCause::CallOver);
      finished_.push_back(notice ? notice->text : "");
      r.recording.reset();
      co_return;
    };
    settings([](Settings& s) { s.watch = {"teams", "zoom", "meet", "webex", "slack", "browser"}; });
    install_notifier(std::make_unique<CountingNotifier>(notices_));
  }
  ~CallWatchTest() override { install_notifier(nullptr); }

  RecorderSetup setup() {
    account_.stored = "token";
    RecorderSetup setup;
    setup.ports.account = &account_;
    setup.ports.updater = &updater_;
    setup.steps = &steps_;
    return setup;
  }

  void settings(const std::function<void(Settings&)>& change) { shared_->settings.change(change); }

  void holders(std::vector<MicHolder> h, std::vector<ProbeWindow> w = {}) {
    std::lock_guard guard(desk_->lock);
    desk_->holders = std::move(h);
    desk_->windows = std::move(w);
  }

  void pass() { pass(recorder_); }
  void pass(Recorder& recorder) {
    testing::run_task(rt_, [this, &recorder]() -> asio::awaitable<int> {
      co_await watch_calls(recorder, watch_);
      co_return 0;
    });
  }

  // Passes every 1.5 s for `span`.
  void passes(std::chrono::milliseconds span) { passes(span, recorder_); }
  void passes(std::chrono::milliseconds span, Recorder& recorder) {
    for (auto t = 0ms; t < span; t += 1500ms) {
      clock_.advance(1500ms);
      pass(recorder);
    }
  }

  RecorderSnapshot block() { return shared_->status.get(); }

  // Stop pressed, through the program's command handling.
  void stop_by_hand() {
    testing::run_task(rt_, [this]() -> asio::awaitable<int> {
      RecorderCommand stop(RecorderCommand::Stop{});
      co_await recorder_.steps.handle_command(recorder_, std::move(stop));
      co_return 0;
    });
  }

  // A recording of a Google Meet call in chrome whose microphone stream is 5.
  void recording_meet() {
    CallRecord call;
    call.app = CallApp::Meet;
    call.browser = "chrome";
    call.meet_code = "abc-defg-hij";
    call.mic_since = 5;
    CurrentRecording recording;
    recording.call = call;
    recording.session_id = "s-1";
    recorder_.recording = std::move(recording);
  }

  testing::TempDir dir_;
  Runtime rt_{1, 1};
  testing::FakeClock clock_;
  std::shared_ptr<AppState> shared_;
  testing::FakeAccount account_;
  testing::FakeUpdater updater_;
  testing::TestSteps steps_;
  Recorder recorder_;
  std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
  CallWatch watch_;
  std::string start_error_;
  std::vector<CallRecord> begun_;
  std::vector<std::string> finished_;
  std::vector<std::string> notices_;
};

const std::vector<ProbeWindow> kMeetWindow = {
    {"Google-chrome", "Meet - abc-defg-hij - Google Chrome"}};

TEST_F(CallWatchTest, ASeenCallCountsDownAndStartsByItself) {
  testing::LogCapture log;
  settings([](Settings& s) { s.start_after_seconds = 3; });
  holders({{"zoom", 1}});
  pass();
  auto b = block();
  EXPECT_EQ(b.phase, RecorderPhase::Detected);
  EXPECT_EQ(b.app, CallApp::Zoom);
  EXPECT_EQ(b.via, "Zoom has the microphone");
  EXPECT_EQ(b.starts_in, 3u);
  ASSERT_EQ(b.calls.size(), 1u);
  EXPECT_TRUE(log.contains("call seen: Zoom (Zoom has the microphone)"));

  clock_.advance(1500ms);
  pass();
  EXPECT_EQ(block().starts_in, 2u);
  EXPECT_TRUE(begun_.empty());
  clock_.advance(1499ms);  // 2.999 s: not yet 3 whole seconds
  pass();
  EXPECT_EQ(block().starts_in, 1u);
  EXPECT_TRUE(begun_.empty());
  clock_.advance(1ms);
  pass();
  ASSERT_EQ(begun_.size(), 1u);
  EXPECT_EQ(begun_[0].app, CallApp::Zoom);
}

TEST_F(CallWatchTest, AnotherAppRestartsTheCountdown) {
  testing::LogCapture log;
  settings([](Settings& s) { s.start_after_seconds = 3; });
  holders({{"zoom", 1}});
  pass();
  clock_.advance(2s);
  holders({{"slack", 2}});
  pass();
  EXPECT_TRUE(log.contains("call seen: Slack (Slack has the microphone)"));
  EXPECT_EQ(block().starts_in, 3u);
  EXPECT_EQ(block().app, CallApp::Slack);
  clock_.advance(2s);
  pass();
  EXPECT_TRUE(begun_.empty());
  holders({});
  pass();
  EXPECT_EQ(block().phase, RecorderPhase::Idle);
  EXPECT_FALSE(recorder_.detected);
}

TEST_F(CallWatchTest, AFailedStartLeavesItsReasonAsAnErrorNotice) {
  settings([](Settings& s) { s.start_after_seconds = 0; });
  start_error_ = "The service could not be reached.";
  holders({{"zoom", 1}});
  pass();
  ASSERT_EQ(begun_.size(), 1u);
  ASSERT_TRUE(block().notice);
  EXPECT_EQ(block().notice->kind, RecorderNotice::Kind::Error);
  EXPECT_EQ(block().notice->text, "The service could not be reached.");
}

// The program's own start against a stand-in whose live session request
// answers 15 s late with a redirect to a port where nothing listens.
class UnreachableStartTest : public CallWatchTest {
 protected:
  UnreachableStartTest() {
    auto context = std::make_shared<RecordingContext>();
    context->executor = rt_.executor();
    context->audio_executor = rt_.audio_executor();
    context->blocking = &rt_.blocking();
    context->api_options.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> {
      co_return;
    };
    auto sound = std::make_shared<testing::FakeAudioServer>();
    context->devices.start_engine = [sound](const audio::Route& route,
                                            std::shared_ptr<audio::AudioShared> rings) {
      return audio::start_audio_engine(route, std::move(rings), sound);
    };
    context->devices.route_for = [sound](const std::string& choice) {
      return audio::route_for(choice, *sound);
    };
    RecorderSetup program = setup();
    program.context = std::move(context);
    program.steps = nullptr;
    program_ = std::make_unique<Recorder>(*shared_, clock_, StatusOutlets{}, std::move(program));
    shared_->token.set_token("token");
    (void)change_settings(*shared_, [this](Settings& s) {
      s.app_origin = server_->origin();
      s.start_after_seconds = 3;
      s.end_after_seconds = 15;
      s.live_transcript = false;
    });
    const std::string nowhere =
        "http://127.0.0.1:" + std::to_string(standin::closed_port()) + "/v1/live/start";
    server_->answer_with([this, nowhere](const standin::Received& got) {
      std::optional<standin::Reply> reply;
      if (got.path != "/v1/live/start") return reply;
      // The first request takes 15 s, and the call's program may let go of
      // the microphone meanwhile.
      if (!asked_.exchange(true)) {
        clock_.advance(15s);
        if (let_go_while_asked_) holders({});
      }
      reply = standin::Reply::redirect(307, nowhere);
      return reply;
    });
  }
  ~UnreachableStartTest() override { program_.reset(); }

  // Automatic starts that found the service out of reach.
  std::size_t failed_starts(const testing::LogCapture& log) const {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
      return l.find(
                 "recording did not start: Tessavon could not be reached: no connection to "
                 "the server") != std::string::npos;
    }));
  }

  std::unique_ptr<standin::Server> server_ = testing::http_standin();
  std::unique_ptr<Recorder> program_;
  std::atomic<bool> asked_{false};
  bool let_go_while_asked_ = false;
};

TEST_F(UnreachableStartTest, TheSameCallIsNotAskedAboutAgainForTwentySeconds) {
  testing::LogCapture log;
  holders({{"zoom", 1}});
  pass(*program_);
  passes(3s, *program_);
  ASSERT_EQ(failed_starts(log), 1u);
  EXPECT_FALSE(program_->recording);

  passes(19500ms, *program_);  // 19.5 s after the failure
  EXPECT_EQ(failed_starts(log), 1u);
  passes(1500ms, *program_);
  EXPECT_EQ(failed_starts(log), 2u);
}

// The call's program lets go of the microphone while the start waits, and
// takes it again 4.5 s after the release was seen, for 10 s: that is a new
// call, seen and asked about while it is on.
TEST_F(UnreachableStartTest, ACallThatBeginsAfterTheFailedOneEndedIsSeenAndAskedAbout) {
  let_go_while_asked_ = true;
  testing::LogCapture log;
  holders({{"zoom", 1}});
  pass(*program_);
  passes(3s, *program_);
  ASSERT_EQ(failed_starts(log), 1u);
  const auto posts = server_->received("/v1/live/start").size();

  passes(1500ms, *program_);
  EXPECT_TRUE(log.contains("microphone: nothing is using it"));
  clock_.advance(4500ms);
  holders({{"zoom", 2}});
  pass(*program_);
  EXPECT_EQ(block().phase, RecorderPhase::Detected);
  EXPECT_EQ(block().starts_in, 3u);
  passes(9s, *program_);
  EXPECT_EQ(failed_starts(log), 2u);
  EXPECT_GT(server_->received("/v1/live/start").size(), posts);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) {
                            return l.find("call seen: Zoom (Zoom has the microphone)") !=
                                   std::string::npos;
                          }),
            2);
}

TEST_F(CallWatchTest, ARecordingEndsOnlyAfterTheCallLookedOverLongEnough) {
  testing::LogCapture log;
  settings([](Settings& s) { s.end_after_seconds = 15; });
  recording_meet();
  holders({{"chrome", 5}}, kMeetWindow);
  pass();
  EXPECT_EQ(recorder_.recording->call_state, "seen");

  // The window goes out of sight; the browser holds the microphone from the same moment.
  holders({{"chrome", 5}});
  passes(6s);
  EXPECT_EQ(recorder_.recording->call_state, "kept");
  EXPECT_FALSE(block().ends_in);
  const auto lines = log.lines();
  const auto kept_lines = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.find("out of sight but its browser still has the microphone") != std::string::npos;
  });
  EXPECT_EQ(kept_lines, 1);

  // The browser lets go: ends_in counts down, and the call coming back at 10 s clears it.
  holders({});
  pass();
  EXPECT_TRUE(log.contains("the Google Meet call looks over: chrome let go of the microphone"));
  EXPECT_EQ(block().ends_in, 15u);
  passes(9s);
  EXPECT_EQ(block().ends_in, 6u);
  holders({{"chrome", 5}}, kMeetWindow);
  pass();
  EXPECT_FALSE(block().ends_in);
  EXPECT_TRUE(finished_.empty());
  EXPECT_TRUE(log.contains("the Google Meet call is on screen again"));

  // A new stream of the browser may be another call: it ends after 15 s.
  holders({{"chrome", 8}});
  pass();
  EXPECT_TRUE(log.contains(
      "the Google Meet call looks over: chrome started using the microphone again, so this may "
      "be another call"));
  passes(13500ms);
  EXPECT_TRUE(finished_.empty());
  clock_.advance(1500ms);
  pass();
  EXPECT_EQ(finished_, std::vector<std::string>{"The call ended, so the recording was saved."});
  EXPECT_TRUE(
      log.contains("the Google Meet call ended 15 s ago (chrome started using the "
                   "microphone again, so this may be another call); ending the recording"));
}

TEST_F(CallWatchTest, AHeldCallGivesWayToAnotherWatchedCallAtOnce) {
  testing::LogCapture log;
  settings([](Settings& s) { s.start_after_seconds = 3; });
  CallRecord zoom;
  zoom.app = CallApp::Zoom;
  set_held(recorder_, zoom, true);
  holders({{"zoom", 1}});
  passes(30s);
  EXPECT_TRUE(recorder_.held);
  EXPECT_FALSE(recorder_.detected) << "nothing starts in a held call";
  EXPECT_TRUE(block().held);

  holders({{"slack", 2}});
  clock_.advance(1500ms);
  pass();
  EXPECT_FALSE(recorder_.held);
  EXPECT_TRUE(log.contains(
      "the Zoom call stopped by hand is over (Zoom let go of the microphone); watching again"));
  ASSERT_TRUE(recorder_.detected);
  EXPECT_EQ(recorder_.detected->call.app, CallApp::Slack);
  EXPECT_EQ(local_state_snapshot(*shared_).held_app, std::nullopt);
  EXPECT_FALSE(block().held);
}

TEST_F(CallWatchTest, AHeldCallWithNoCallIsReleasedAfterTheEndDelay) {
  settings([](Settings& s) { s.end_after_seconds = 15; });
  CallRecord zoom;
  zoom.app = CallApp::Zoom;
  set_held(recorder_, zoom, true);
  holders({});
  pass();
  passes(13500ms);
  EXPECT_TRUE(recorder_.held) << "14.999 s";
  clock_.advance(1500ms);
  pass();
  EXPECT_FALSE(recorder_.held);
}

// The program's own stop decides what is held after it: a recording that
// ended because its call was over holds nothing, so the next call of the same
// application is recorded whenever it starts; one the user stopped, or that
// silence ended, leaves its call alone until the call is over.
TEST_F(CallWatchTest, AfterACallEndedByItselfTheNextCallOfTheSameAppIsRecorded) {
  settings([](Settings& s) {
    s.start_after_seconds = 3;
    s.end_after_seconds = 15;
  });
  steps_.finish = nullptr;
  for (const auto gap : {5s, 20s}) {
    SCOPED_TRACE(::testing::Message() << "the second call " << gap.count() << " s after");
    begun_.clear();
    holders({{"zoom", 1}});
    passes(6s);
    ASSERT_EQ(begun_.size(), 1u);
    ASSERT_TRUE(recorder_.recording);

    holders({});
    passes(18s);
    ASSERT_FALSE(recorder_.recording) << "ended 15 s after the call was over";
    EXPECT_EQ(block().notice->text, "The call ended, so the recording was saved.");
    EXPECT_FALSE(recorder_.held);
    EXPECT_FALSE(block().held);

    passes(gap);
    holders({{"zoom", 2}});
    passes(6s);
    EXPECT_EQ(begun_.size(), 2u);
    EXPECT_TRUE(recorder_.recording);
    holders({});
    passes(18s);
    ASSERT_FALSE(recorder_.recording);
  }
}

TEST_F(CallWatchTest, ACallStoppedByHandOrEndedBySilenceIsLeftAloneUntilItIsOver) {
  settings([](Settings& s) {
    s.start_after_seconds = 3;
    s.end_after_seconds = 15;
  });
  steps_.finish = nullptr;
  for (const auto cause : {StopCause::ByHand, StopCause::Silence}) {
    const bool by_hand = cause == StopCause::ByHand;
    SCOPED_TRACE(by_hand ? "stopped by hand" : "ended by silence");
    begun_.clear();
    holders({{"zoom", 1}});
    passes(6s);
    ASSERT_EQ(begun_.size(), 1u);
    if (by_hand) {
      stop_by_hand();
    } else {
      testing::run_task(rt_, [this]() -> asio::awaitable<int> {
        // Made here, not in the awaited call: GCC 12 destroys an argument
        // made there twice.
        RecorderNotice quiet{RecorderNotice::Kind::Info, "quiet", false};
        co_await end_recording(recorder_, StopCause::Silence, std::move(quiet));
        co_return 0;
      });
    }
    ASSERT_FALSE(recorder_.recording);
    EXPECT_TRUE(block().held);
    EXPECT_EQ(block().held_by_hand, by_hand);
    EXPECT_EQ(local_state_snapshot(*shared_).held_app,
              by_hand ? std::optional<std::string>("zoom") : std::nullopt);

    passes(60s);
    EXPECT_EQ(begun_.size(), 1u) << "nothing starts in the call while it runs";
    holders({});
    passes(16500ms);
    EXPECT_FALSE(recorder_.held) << "the call is over";
    holders({{"zoom", 2}});
    passes(6s);
    EXPECT_EQ(begun_.size(), 2u);
    stop_by_hand();
    holders({});
    passes(16500ms);
  }
}

// A meeting left open by a run that ended while it recorded (its active call
// still kept) is ended through the pending ends once it can no longer be
// carried on: its continuation window has passed without its call coming back.
TEST_F(CallWatchTest, AMeetingLeftOpenByAnEarlierRunIsEndedOnceItCannotBeCarriedOn) {
  struct Case {
    const char* name;
    std::int64_t seen_ago_ms;  // negative: stamped in the future
    int kept_passes;           // passes (1.5 s apart) during which it may still be carried on
  };
  const Case cases[] = {{"seen 10 s before the start", 10'000, 114},
                        {"seen 200 s before the start", 200'000, 0},
                        {"stamped 10 s after the start", -10'000, 0}};
  // Nothing else gives the watch work.
  settings([](Settings& s) { s.auto_record = false; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveCall active;
    active.session_id = "earlier-7";
    active.origin = current_origin(*shared_);
    active.app = "zoom";
    active.call_started_at = "2026-03-01T09:00:00Z";
    active.seen_at = clock_.wall_ms() - c.seen_ago_ms;
    save_local_state(*shared_, [&](LocalState& s) {
      s.active_call = active;
      s.pending_ends.clear();
    });
    // The start of the next run.
    Recorder restarted(*shared_, clock_, StatusOutlets{}, setup());
    EXPECT_TRUE(call_watch_has_work(restarted, settings_snapshot(*shared_)));
    auto run_pass = [&] {
      testing::run_task(rt_, [&]() -> asio::awaitable<int> {
        co_await watch_calls(restarted, watch_);
        co_return 0;
      });
    };
    holders({});
    run_pass();
    for (int i = 0; i < c.kept_passes; ++i) {
      ASSERT_TRUE(local_state_snapshot(*shared_).pending_ends.empty()) << "pass " << i;
      clock_.advance(1500ms);
      run_pass();
    }
    const auto kept = local_state_snapshot(*shared_);
    EXPECT_FALSE(kept.active_call);
    EXPECT_FALSE(call_watch_has_work(restarted, settings_snapshot(*shared_)));
    ASSERT_EQ(kept.pending_ends.size(), 1u);
    EXPECT_EQ(kept.pending_ends[0].session_id, "earlier-7");
    EXPECT_EQ(kept.pending_ends[0].origin, active.origin);
    EXPECT_EQ(read_local_state(dir_.path() / kStateFile).pending_ends, kept.pending_ends);
  }
}

TEST_F(CallWatchTest, SignedOutACallIsNotedOnceAndNeverStarted) {
  account_.stored.reset();
  settings([](Settings& s) { s.start_after_seconds = 3; });
  holders({{"zoom", 1}});
  passes(30s);
  EXPECT_TRUE(begun_.empty());
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "Call not recorded: A Zoom call is on, but Tessavon cannot record it "
                          "until you sign in to Tessavon."});
  ASSERT_TRUE(block().notice);
  EXPECT_EQ(block().notice->kind, RecorderNotice::Kind::Warn);
  EXPECT_FALSE(block().starts_in);
  // Another call is another note.
  holders({{"slack", 2}});
  passes(6s);
  EXPECT_EQ(notices_.size(), 2u);
}

TEST_F(CallWatchTest, ASteadyStateLogsNothingAfterTheFirstPass) {
  settings([](Settings& s) {
    s.watch = {"zoom"};
    s.exceptions = {"standup"};
  });
  account_.stored.reset();
  holders({{"slack", 2}, {"zoom", 1}});
  testing::LogCapture log;
  pass();
  const auto first = log.lines();
  EXPECT_TRUE(log.contains(
      "recorder settings: Record calls automatically on; apps to watch: Zoom; exceptions: "
      "\"standup\"; not signed in"));
  EXPECT_TRUE(log.contains("microphone in use by: slack, zoom"));
  EXPECT_TRUE(log.contains(
      "Slack has the microphone, but \"Slack calls\" is not ticked in the apps to watch, so it is "
      "not recorded; a Zoom call is on, but Tessavon is not signed in, so it is not recorded"));
  passes(10s);
  EXPECT_EQ(log.lines(), first);
}

TEST_F(CallWatchTest, AWaitingCallIsAskedAgainOnceItsRetryIsDue) {
  WaitingCall waiting;
  waiting.call.app = CallApp::Zoom;
  waiting.code = "meeting_in_progress";
  waiting.retry_at = clock_.mono() + 10s;
  recorder_.waiting = waiting;
  holders({{"zoom", 1}});
  clock_.advance(1500ms);
  pass();
  EXPECT_EQ(block().phase, RecorderPhase::Waiting);
  ASSERT_TRUE(block().waiting);
  EXPECT_EQ(block().waiting->retry_in, 8u);
  EXPECT_TRUE(begun_.empty());
  passes(9s);
  ASSERT_EQ(begun_.size(), 1u);
}

TEST_F(CallWatchTest, AWaitingCallThatIsOverIsDroppedAfterTheEndDelay) {
  testing::LogCapture log;
  settings([](Settings& s) { s.end_after_seconds = 15; });
  WaitingCall waiting;
  waiting.call.app = CallApp::Zoom;
  waiting.retry_at = clock_.mono() + 60s;
  recorder_.waiting = waiting;
  holders({});
  pass();
  passes(13500ms);
  EXPECT_TRUE(recorder_.waiting);
  clock_.advance(1500ms);
  pass();
  EXPECT_FALSE(recorder_.waiting);
  EXPECT_TRUE(log.contains(
      "no longer waiting to record: the Zoom call is over (Zoom let go of the microphone)"));
  EXPECT_EQ(block().phase, RecorderPhase::Idle);
}

TEST_F(CallWatchTest, TurningAutomaticRecordingOffForgetsEveryCall) {
  settings([](Settings& s) { s.start_after_seconds = 60; });
  holders({{"zoom", 1}});
  pass();
  ASSERT_EQ(block().phase, RecorderPhase::Detected);
  CallRecord slack;
  slack.app = CallApp::Slack;
  set_held(recorder_, slack, true);
  settings([](Settings& s) { s.auto_record = false; });
  pass();
  EXPECT_FALSE(recorder_.detected || recorder_.held || recorder_.waiting);
  EXPECT_TRUE(recorder_.last_probe.facts.empty());
  auto b = block();
  EXPECT_EQ(b.phase, RecorderPhase::Idle);
  EXPECT_TRUE(b.calls.empty());
  EXPECT_FALSE(b.held || b.app || b.via || b.starts_in);
  EXPECT_EQ(local_state_snapshot(*shared_).held_app, std::nullopt);
}

TEST_F(CallWatchTest, WithAutomaticRecordingOffACallStillGetsItsCard) {
  settings([](Settings& s) {
    s.auto_record = false;
    s.resume_work = true;
  });
  holders({{"zoom", 1}});
  passes(61s);
  holders({});
  passes(15s);
  EXPECT_FALSE(shared_->resume_card.get());
  passes(3s);
  EXPECT_TRUE(shared_->resume_card.get());
  EXPECT_TRUE(begun_.empty());
  EXPECT_EQ(block().phase, RecorderPhase::Idle);
}

TEST_F(CallWatchTest, AnUpdateThatWaitedInstallsTwoMinutesAfterTheLastCall) {
  const std::vector<std::string>& installs = updater_.installs;
  settings([](Settings& s) { s.start_after_seconds = 60; });
  holders({{"zoom", 1}});
  pass();
  // Restart and update pressed during the call.
  shared_->status.change([](RecorderSnapshot& b) {
    b.download.kind = DownloadState::Kind::AfterCall;
    b.download.version = "0.1.25";
  });
  recorder_.update_after_call = true;
  holders({});
  passes(118500ms);
  EXPECT_TRUE(installs.empty());
  passes(3s);
  EXPECT_EQ(installs, std::vector<std::string>{"0.1.25 after the call"});
  EXPECT_TRUE(recorder_.update_installing);
  passes(3s);
  EXPECT_EQ(installs.size(), 1u);
}

}  // namespace
}  // namespace tessavon

namespace tessavon {
namespace {

// The recorder awaits the probe: a frozen sound server must hold a command
// back no longer than the probe's bound.
TEST(CallWatchOnTheDesktop, StopStillAnswersWhileTheSoundServerIsFrozen) {
  if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
  testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.error();
  testing::TempDir dir;
  Runtime rt(2, 2);
  auto shared = AppState::load(dir.path(), dir.path() / "models", rt.executor());

  auto watch = std::make_shared<CallWatch>();
  watch->pool = &rt.blocking();
  watch->probe.make = [address = pulse.address()] {
    return new_call_probe(platform::connect_audio_server(address),
                          platform::open_window_list(":9999"));
  };
  watch->probe.probe = watch->probe.make();
  testing::TestSteps steps;
  std::atomic<int> passes{0};
  std::atomic<bool> probing{false};
  steps.watch = [&passes, &probing](Recorder& r) -> asio::awaitable<void> {
    probing = true;
    co_await watch_calls(r, *r.watch);
    probing = false;
    ++passes;
  };
  steps.handle = [](Recorder&, RecorderCommand command) -> asio::awaitable<void> {
    if (auto* stop = std::get_if<RecorderCommand::Stop>(&command.kind)) {
      if (stop->reply) std::move(*stop->reply).answer(fail("Nothing is recording."));
    }
    co_return;
  };

  // Frozen from the start: a listing once made is kept until the server
  // tells a change, so only a server never heard from holds every pass.
  pulse.freeze();
  auto [sender, inbox] = make_command_channel(rt.executor());
  std::promise<void> ended;
  asio::co_spawn(asio::make_strand(rt.executor()),
                 recorder_loop(*shared, std::move(inbox), real_clock(), StatusOutlets{},
                               RecorderSetup{{}, nullptr, watch, &steps}, [] { return 1u; }),
                 [&ended](std::exception_ptr) { ended.set_value(); });

  for (int i = 0; i < 2; ++i) {
    // Stop comes while a pass waits on the frozen server.
    const int before = passes;
    ASSERT_TRUE(testing::eventually([&] { return probing && passes == before; }, 20s,
                                    "a pass waiting on the frozen server"));
    // The server thaws only after both stops: each is answered while it is frozen.
    const auto answer = testing::run_task(rt, [&sender]() { return request_stop(sender); });
    EXPECT_EQ(answer.error(), "Nothing is recording.");
  }
  pulse.thaw();

  { auto gone = std::move(sender); }
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tessavon
