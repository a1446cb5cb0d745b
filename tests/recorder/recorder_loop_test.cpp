#include "recorder/recorder_loop.hpp"

#include <functional>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/engine.hpp"
#include "base/runtime.hpp"
#include "recorder/sign_in.hpp"
#include "state/app_state.hpp"
#include "support/fake_account.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/log_capture.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_steps.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, FiresAtStartKeepsItsCadenceAndNeverBursts) {
  const MonoInstant start{std::chrono::seconds(100)};
  Ticker ticker(250ms, start);
  EXPECT_TRUE(ticker.due(start));
  ticker.take(start + 10ms);  // a little late: the cadence holds
  EXPECT_EQ(ticker.next(), start + 250ms);
  // A 5 s handler: one tick when it is done, then a full period of quiet.
  const auto late = start + 5s;
  ASSERT_TRUE(ticker.due(late));
  ticker.take(late);
  EXPECT_EQ(ticker.next(), late + 250ms);
  EXPECT_FALSE(ticker.due(late + 249ms));
}

TEST(LoopTickersTest, ATickerWithoutWorkIsNeverDueAndComesBackOnItsCadence) {
  const MonoInstant start{std::chrono::seconds(100)};
  LoopTickers tickers(start);
  EXPECT_EQ(tickers.next_wake(), start) << "both fire at once at start";
  tickers.watch.take(start);
  tickers.ui.take(start);
  EXPECT_EQ(tickers.next_wake(), start + 250ms);

  // Nothing to do: no wake-up at all, however long it stays so.
  tickers.keep(false, false);
  EXPECT_FALSE(tickers.next_wake());
  EXPECT_FALSE(tickers.watch_due(start + 24h));
  EXPECT_FALSE(tickers.ui_due(start + 24h));

  // The watch alone: its own period, the interface left out.
  tickers.keep(true, false);
  EXPECT_EQ(tickers.next_wake(), start + 1500ms);

  // Work again long after: due at once, then a full period, never a burst.
  const auto later = start + 1h;
  tickers.keep(true, true);
  ASSERT_TRUE(tickers.ui_due(later));
  tickers.ui.take(later);
  EXPECT_FALSE(tickers.ui_due(later + 249ms));
  EXPECT_EQ(tickers.ui.next(), later + 250ms);
  // Work again before the tick that was next: it keeps that tick.
  tickers.keep(false, false);
  tickers.keep(false, true);
  EXPECT_EQ(tickers.next_wake(), later + 250ms);
}

TEST(LookOrderTest, EachStartLooksAtEverySourceOnceInTheFixedOrder) {
  using S = Source;
  EXPECT_EQ(look_order(0), (std::array<S, 3>{S::Command, S::CallWatch, S::Interface}));
  EXPECT_EQ(look_order(1), (std::array<S, 3>{S::CallWatch, S::Interface, S::Command}));
  EXPECT_EQ(look_order(2), (std::array<S, 3>{S::Interface, S::Command, S::CallWatch}));
}

TEST(HeldCallTest, OnlyAnExactAppKeyGivesAHeldCall) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(held_call_from("zoom", now)->app, CallApp::Zoom);
  EXPECT_EQ(held_call_from("browser", now)->app, CallApp::Browser);
  for (const char* key : {"skype", "Zoom", " zoom", ""}) EXPECT_FALSE(held_call_from(key, now));
  EXPECT_FALSE(held_call_from(std::nullopt, now));
}

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest()
      : shared_(AppState::load(dir_.path(), dir_.path() / "models", io_.get_executor())),
        recorder_(*shared_, clock_, StatusOutlets{}, setup()) {}

  RecorderSetup setup() {
    steps_.finish = [this](Recorder& r, StopCause cause,
                           std::optional<RecorderNotice> notice) -> asio::awaitable<void> {
      finished_.push_back(notice ? notice->text : "");
      causes_.push_back(cause);
      r.recording.reset();
      co_return;
    };
    RecorderSetup setup;
    setup.ports.account = &account_;
    setup.steps = &steps_;
    return setup;
  }

  void run(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
    io_.restart();
    io_.run();
  }

  // A recording whose peaks come from `peaks_`.
  void start_recording() {
    CurrentRecording recording;
    recording.last_sound = clock_.mono();
    recording.last_route_check = clock_.mono();
    recording.take_peaks = [this] { return peaks_; };
    recorder_.recording = std::move(recording);
  }

  void set_quiet_end(std::uint64_t minutes) {
    shared_->settings.change([&](Settings& s) { s.quiet_end_minutes = minutes; });
  }

  testing::TempDir dir_;
  asio::io_context io_;
  testing::FakeClock clock_;
  std::shared_ptr<AppState> shared_;
  testing::FakeAccount account_;
  testing::TestSteps steps_;
  Recorder recorder_;
  std::pair<float, float> peaks_{0.0f, 0.0f};
  std::vector<std::string> finished_;
  std::vector<StopCause> causes_;
};

TEST_F(RecorderTest, SilenceEndsTheRecordingAfterTheSetMinutes) {
  set_quiet_end(2);
  start_recording();
  peaks_ = {0.01f, 0.01f};  // exactly the threshold is not sound
  for (int i = 0; i < 479; ++i) {
    clock_.advance(250ms);
    run(interface_tick(recorder_));
  }
  EXPECT_TRUE(finished_.empty()) << "119.75 s of silence";
  clock_.advance(250ms);
  run(interface_tick(recorder_));
  EXPECT_EQ(finished_,
            std::vector<std::string>{"Nothing was heard for 2 minutes, so the recording ended."});
  EXPECT_EQ(causes_, std::vector<StopCause>{StopCause::Silence});
}

TEST_F(RecorderTest, SilenceNeverEndsWhilePausedOrWithTheSettingAtZero) {
  for (bool paused : {true, false}) {
    set_quiet_end(paused ? 1 : 0);
    shared_->status.change([&](RecorderSnapshot& b) { b.paused = paused; });
    start_recording();
    for (int i = 0; i < 10; ++i) {
      clock_.advance(30s);
      run(interface_tick(recorder_));
    }
    EXPECT_TRUE(finished_.empty()) << (paused ? "paused" : "setting 0");
  }
}

TEST_F(RecorderTest, LevelsAreCappedAndPublishedWithTheMicrophone) {
  start_recording();
  recorder_.recording->input_name = "Built-in Audio";
  peaks_ = {3.5f, 0.25f};
  run(interface_tick(recorder_));
  const auto b = shared_->status.get();
  EXPECT_EQ(b.level_mic, 1.0f);
  EXPECT_EQ(b.level_meeting, 0.25f);
  EXPECT_EQ(b.mic, "Built-in Audio");
}

TEST_F(RecorderTest, AudioTroubleRestartsTwiceThenStopsTheRecording) {
  testing::LogCapture log;
  start_recording();
  int restarts = 0;
  recorder_.recording->audio_error = [] { return std::optional<std::string>("device gone"); };
  recorder_.recording->restart_audio = [&](const std::string&) -> asio::awaitable<Status> {
    ++restarts;
    co_return Status();
  };
  for (int i = 0; i < 2; ++i) {
    run(interface_tick(recorder_));
    ASSERT_TRUE(recorder_.recording);
    EXPECT_EQ(shared_->status.get().notice->text,
              "An audio device changed; the recording continues.");
  }
  EXPECT_EQ(restarts, 2);
  EXPECT_TRUE(log.contains("audio device trouble (device gone); restarting the capture"));
  run(interface_tick(recorder_));
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(finished_, std::vector<std::string>{"Recording stopped: device gone"});
  EXPECT_EQ(causes_, std::vector<StopCause>{StopCause::CaptureFailed});
}

TEST_F(RecorderTest, AFailedAudioRestartStopsAtOnce) {
  start_recording();
  recorder_.recording->audio_error = [] { return std::optional<std::string>("device gone"); };
  recorder_.recording->restart_audio = [](const std::string&) -> asio::awaitable<Status> {
    co_return fail("No microphone was found.");
  };
  run(interface_tick(recorder_));
  EXPECT_EQ(finished_, std::vector<std::string>{"Recording stopped: No microphone was found."});
  EXPECT_EQ(causes_, std::vector<StopCause>{StopCause::CaptureFailed});
}

TEST_F(RecorderTest, ACaptureThatCannotRestartForWantOfASoundServerSaysSo) {
  testing::LogCapture log;
  start_recording();
  recorder_.recording->audio_error = [] {
    return std::optional<std::string>(
        "The microphone stopped: there is no connection to the sound server (Connection "
        "terminated)");
  };
  recorder_.recording->restart_audio = [](const std::string&) -> asio::awaitable<Status> {
    co_return fail(audio::kNoSoundServer);
  };
  run(interface_tick(recorder_));
  EXPECT_EQ(finished_,
            std::vector<std::string>{"The sound server stopped, so the recording stopped."});
  EXPECT_TRUE(log.contains("the sound server stopped; the recording ends"));
}

TEST_F(RecorderTest, TheRouteIsCheckedEveryFiveSecondsOrAtOnceWhenTheSettingChanges) {
  start_recording();
  std::vector<std::string> checks;
  recorder_.recording->follow_route = [&](const std::string& mic) -> asio::awaitable<Status> {
    checks.push_back(mic);
    co_return Status();
  };
  for (int i = 0; i < 19; ++i) {
    clock_.advance(250ms);
    run(interface_tick(recorder_));
  }
  EXPECT_TRUE(checks.empty());
  clock_.advance(250ms);
  run(interface_tick(recorder_));
  EXPECT_EQ(checks.size(), 1u);
  shared_->settings.change([](Settings& s) { s.microphone = "USB Headset"; });
  clock_.advance(250ms);
  run(interface_tick(recorder_));
  EXPECT_EQ(checks, (std::vector<std::string>{"", "USB Headset"}));
}

TEST_F(RecorderTest, SignInCheckFollowsTheServicesAnswer) {
  account_.stored = "tok";
  AccountAnswer& answer = account_.answer;

  answer = {AccountAnswer::Kind::Account, "ada@example.com", "en", ""};
  run(check_sign_in(recorder_));
  auto b = shared_->status.get();
  EXPECT_TRUE(b.signed_in);
  EXPECT_EQ(b.email, "ada@example.com");
  EXPECT_EQ(b.account_language, "en");

  // Another failure leaves the status as it was and asks again in 30 s.
  testing::LogCapture log;
  answer = {AccountAnswer::Kind::Failed, {}, {}, "The service could not be reached."};
  run(check_sign_in(recorder_));
  b = shared_->status.get();
  EXPECT_TRUE(b.signed_in);
  EXPECT_EQ(b.email, "ada@example.com");
  EXPECT_EQ(recorder_.sign_in_retry_at, clock_.mono() + 30s);
  EXPECT_TRUE(log.contains("who am I: The service could not be reached."));
  EXPECT_EQ(recorder_.generation.borrow(), 0u);

  // A refused token is removed and the generation raised.
  recorder_.reports_after_call = {{"s-1", 0}};
  answer = {AccountAnswer::Kind::SignedOut, {}, {}, ""};
  run(check_sign_in(recorder_));
  b = shared_->status.get();
  EXPECT_EQ(account_.removed, 1);
  EXPECT_FALSE(b.signed_in);
  EXPECT_FALSE(b.email);
  EXPECT_EQ(recorder_.generation.borrow(), 1u);
  EXPECT_TRUE(recorder_.reports_after_call.empty());
  EXPECT_FALSE(recorder_.sign_in_retry_at);
  EXPECT_TRUE(log.contains("the stored token is no longer accepted; signed out"));

  // No token: signed out without asking.
  answer = {AccountAnswer::Kind::Account, "x@example.com", {}, ""};
  run(check_sign_in(recorder_));
  EXPECT_FALSE(shared_->status.get().email);
}

TEST_F(RecorderTest, TheCallWatchHasWorkOnlyWhileSomethingWaitsForIt) {
  shared_->settings.change([](Settings& s) { s.auto_record = false; });
  const auto settings = [this] { return settings_snapshot(*shared_); };
  EXPECT_FALSE(call_watch_has_work(recorder_, settings())) << "automatic recording off, idle";

  CallRecord call;
  call.app = CallApp::Zoom;
  const std::vector<std::pair<const char*, std::function<void(Recorder&)>>> cases = {
      {"automatic recording on",
       [this](Recorder&) { shared_->settings.change([](Settings& s) { s.auto_record = true; }); }},
      {"the card after a call on",
       [this](Recorder&) { shared_->settings.change([](Settings& s) { s.resume_work = true; }); }},
      {"a recording", [](Recorder& r) { r.recording.emplace(); }},
      {"a countdown",
       [&](Recorder& r) {
         r.detected = DetectedCall{call, "via", {}, false};
       }},
      {"a held call", [&](Recorder& r) { r.held = call; }},
      {"a waiting call",
       [&](Recorder& r) {
         r.waiting.emplace();
         r.waiting->call = call;
       }},
      {"a notetaker question", [&](Recorder& r) { r.question = new_question(call); }},
      {"a second-press offer",
       [&](Recorder& r) {
         r.second_press_offer = SecondPressOffer{call, {}};
       }},
      {"calls of the last probe", [](Recorder& r) { r.last_probe.facts.push_back(CallFact{}); }},
      {"a sign-in retry", [this](Recorder& r) { r.sign_in_retry_at = clock_.mono() + 30s; }},
      {"Update now pressed", [](Recorder& r) { r.update_now_pending = true; }},
      {"an update after the call", [](Recorder& r) { r.update_after_call = true; }},
      {"report notices held back",
       [](Recorder& r) {
         r.reports_after_call.push_back({"s", 0});
       }},
      {"a model downloading",
       [this](Recorder&) {
         shared_->model_status.change([](ModelStatus& m) { m.downloading.emplace(); });
       }},
      {"a model ready that the pages were not shown",
       [this](Recorder&) {
         shared_->model_status.change([](ModelStatus& m) { m.fast_ready = true; });
       }},
      {"a download's failure that the pages were not shown",
       [this](Recorder&) {
         shared_->model_status.change([](ModelStatus& m) { m.error = "no room"; });
       }},
  };
  for (const auto& [what, set_up] : cases) {
    SCOPED_TRACE(what);
    Recorder r(*shared_, clock_, StatusOutlets{}, setup());
    EXPECT_FALSE(call_watch_has_work(r, settings()));
    set_up(r);
    EXPECT_TRUE(call_watch_has_work(r, settings()));
    shared_->settings.change([](Settings& s) {
      s.auto_record = false;
      s.resume_work = false;
    });
    shared_->model_status.set(ModelStatus{});
  }
  // Once shown, a model's state is no work of its own.
  shared_->model_status.change([](ModelStatus& m) { m.fast_ready = true; });
  const SnapshotModels shown = snapshot_models(shared_->model_status.get());
  shared_->status.change([&](RecorderSnapshot& b) { b.models = shown; });
  EXPECT_FALSE(call_watch_has_work(recorder_, settings()));
}

TEST_F(RecorderTest, SwitchingAutomaticRecordingOffDropsTheWaitingCallAtOnce) {
  CallRecord call;
  call.app = CallApp::Zoom;
  const struct {
    const char* what;
    bool waiting;
    bool auto_record;
    bool kept;
  } cases[] = {
      {"waiting, switched off", true, false, false},
      {"waiting, left on", true, true, true},
      {"not waiting, switched off", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    Recorder r(*shared_, clock_, StatusOutlets{}, setup());
    if (c.waiting) {
      r.waiting.emplace();
      r.waiting->call = call;
      r.waiting->code = "notetaker_recording";
    }
    r.shared.status.change([&](RecorderSnapshot& b) {
      b.phase = c.waiting ? RecorderPhase::Waiting : RecorderPhase::Idle;
      b.app = c.waiting ? std::optional(CallApp::Zoom) : std::nullopt;
      b.waiting = c.waiting ? std::optional(WaitingInfo{}) : std::nullopt;
    });
    shared_->settings.change([&](Settings& s) { s.auto_record = c.auto_record; });
    apply_settings(r);
    EXPECT_EQ(r.waiting.has_value(), c.kept);
    const RecorderSnapshot b = shared_->status.get();
    EXPECT_EQ(b.phase, c.kept ? RecorderPhase::Waiting : RecorderPhase::Idle);
    EXPECT_EQ(b.waiting.has_value(), c.kept);
    EXPECT_EQ(log.contains("automatic recording was switched off; no longer waiting to record"),
              c.waiting && !c.auto_record);
  }
}

TEST_F(RecorderTest, TheInterfaceTickHasWorkWhileRecordingOrWhileTheBarExists) {
  testing::FakeRecorderWindows windows;
  RecorderSetup with_windows = setup();
  with_windows.ports.windows = &windows;
  Recorder r(*shared_, clock_, StatusOutlets{}, with_windows);
  EXPECT_FALSE(interface_has_work(r));
  windows.bar = true;
  EXPECT_TRUE(interface_has_work(r));
  windows.bar = false;
  r.recording.emplace();
  EXPECT_TRUE(interface_has_work(r));
}

// ---- the loop ------------------------------------------------------------------

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : shared_(AppState::load(dir_.path(), dir_.path() / "models", io_.get_executor())) {}

  // Runs the loop with `steps` until it ends; `start` is taken round-robin.
  void run_loop(CommandReceiver inbox, RecorderSteps* steps = nullptr) {
    unsigned next = 0;
    RecorderSetup setup;
    setup.steps = steps;
    asio::co_spawn(io_,
                   recorder_loop(*shared_, std::move(inbox), clock_, StatusOutlets{},
                                 std::move(setup), [next]() mutable { return next++ % 3; }),
                   [this](std::exception_ptr e) {
                     ended_ = true;
                     if (e) std::rethrow_exception(e);
                   });
    io_.run();
  }

  testing::TempDir dir_;
  asio::io_context io_;
  testing::FakeClock clock_;
  std::shared_ptr<AppState> shared_;
  bool ended_ = false;
};

TEST_F(LoopTest, AHeldAppFromTheKeptStateIsLoggedAtStart) {
  shared_->state.change([](LocalState& s) { s.held_app = "zoom"; });
  testing::LogCapture log;
  auto [sender, inbox] = make_command_channel(io_.get_executor());
  sender = CommandSender(nullptr);
  run_loop(std::move(inbox));
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(log.contains(
      "the Zoom call stopped before Tessavon closed is still left alone until it is over"));
}

TEST_F(LoopTest, AFloodOfCommandsStillLeavesTheInterfaceTickItsPublications) {
  auto [sender, inbox] = make_command_channel(io_.get_executor());
  int interface_ticks = 0;
  int handled = 0;
  testing::TestSteps steps;
  steps.handle = [&](Recorder& r, RecorderCommand) -> asio::awaitable<void> {
    if (!r.recording) {
      CurrentRecording recording;
      recording.last_sound = clock_.mono();
      recording.take_peaks = [&] {
        ++interface_ticks;
        return std::pair<float, float>{0.5f, 0.5f};
      };
      r.recording = std::move(recording);
    }
    ++handled;
    clock_.advance(10ms);  // each command takes 10 ms
    co_return;
  };
  // Four tasks send 2,500 CheckCalls each, waiting for room.
  for (int t = 0; t < 4; ++t) {
    asio::co_spawn(
        io_,
        [s = sender]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < 2500; ++i) co_await s.send(RecorderCommand::CheckCalls{});
        },
        asio::detached);
  }
  sender = CommandSender(nullptr);
  const auto began = clock_.mono();
  run_loop(std::move(inbox), &steps);
  EXPECT_TRUE(ended_);
  EXPECT_EQ(handled, 10000);
  const double seconds = std::chrono::duration<double>(clock_.mono() - began).count();
  EXPECT_GE(interface_ticks, static_cast<int>(3 * seconds)) << seconds << " s";
}

TEST_F(LoopTest, ASlowHandlerIsFollowedByOneInterfaceTickNotABurst) {
  auto [sender, inbox] = make_command_channel(io_.get_executor());
  std::vector<std::string> order;
  testing::TestSteps steps;
  steps.handle = [&](Recorder& r, RecorderCommand command) -> asio::awaitable<void> {
    if (std::holds_alternative<RecorderCommand::Start>(command.kind)) {
      CurrentRecording recording;
      recording.last_sound = clock_.mono();
      recording.take_peaks = [&] {
        order.push_back("tick");
        return std::pair<float, float>{0.5f, 0.5f};
      };
      r.recording = std::move(recording);
      clock_.advance(5s);  // a start that takes 5 s
      order.push_back("start");
    } else {
      order.push_back("check");
    }
    co_return;
  };
  ASSERT_FALSE(sender.try_send(RecorderCommand::Start{}));
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(sender.try_send(RecorderCommand::CheckCalls{}));
  sender = CommandSender(nullptr);
  run_loop(std::move(inbox), &steps);
  EXPECT_EQ(std::count(order.begin(), order.end(), "tick"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "check"), 6);
}

TEST_F(LoopTest, IdleNothingTicksAndEachSourceTicksWhileItHasWork) {
  shared_->settings.change([](Settings& s) { s.auto_record = false; });
  testing::FakeRecorderWindows windows;
  auto [sender, inbox] = make_command_channel(io_.get_executor());
  // Each command is one step of the script below, taking its fake time.
  struct Step {
    const char* phase;
    std::chrono::milliseconds takes;
    std::function<void(Recorder&)> act;
  };
  std::vector<Step> script;
  for (int i = 0; i < 10; ++i) script.push_back({"idle", 1s, {}});
  script.push_back({"bar", 100ms, [&](Recorder&) { windows.bar = true; }});
  for (int i = 0; i < 30; ++i) script.push_back({"bar", 100ms, {}});
  script.push_back({"idle again", 1s, [&](Recorder&) { windows.bar = false; }});
  for (int i = 0; i < 10; ++i) script.push_back({"idle again", 1s, {}});
  script.push_back({"recording", 100ms, [&](Recorder& r) {
                      CurrentRecording recording;
                      recording.last_sound = clock_.mono();
                      recording.last_route_check = clock_.mono();
                      r.recording = std::move(recording);
                    }});
  for (int i = 0; i < 30; ++i) script.push_back({"recording", 100ms, {}});

  std::map<std::string, int> asides;
  std::map<std::string, int> passes;
  std::string phase = "start";
  std::size_t next = 0;
  testing::TestSteps steps;
  steps.handle = [&](Recorder& r, RecorderCommand) -> asio::awaitable<void> {
    const Step& step = script.at(next++);
    phase = step.phase;
    if (step.act) step.act(r);
    clock_.advance(step.takes);
    co_return;
  };
  steps.watch = [&](Recorder&) -> asio::awaitable<void> {
    ++passes[phase];
    co_return;
  };
  steps.finish = [](Recorder& r, StopCause,
                    std::optional<RecorderNotice>) -> asio::awaitable<void> {
    r.recording.reset();
    co_return;
  };
  windows.on_step_aside = [&] { ++asides[phase]; };
  // More commands than the channel holds: sent as room comes.
  asio::co_spawn(
      io_,
      [s = sender, n = script.size()]() mutable -> asio::awaitable<void> {
        for (std::size_t i = 0; i < n; ++i) co_await s.send(RecorderCommand::CheckCalls{});
      },
      asio::detached);
  sender = CommandSender(nullptr);
  unsigned look = 0;
  RecorderSetup setup;
  setup.steps = &steps;
  setup.ports.windows = &windows;
  asio::co_spawn(io_,
                 recorder_loop(*shared_, std::move(inbox), clock_, StatusOutlets{},
                               std::move(setup), [&look] { return look++ % 3; }),
                 [this](std::exception_ptr e) {
                   ended_ = true;
                   if (e) std::rethrow_exception(e);
                 });
  io_.run();
  ASSERT_TRUE(ended_);
  ASSERT_EQ(next, script.size());

  EXPECT_EQ(asides["idle"], 0);
  EXPECT_EQ(asides["idle again"], 0);
  // 3 s with the bar, 3 s recording: the step aside keeps its 250 ms cadence
  // (a tick may wait for the command taken before it).
  EXPECT_GE(asides["bar"], 8);
  EXPECT_LE(asides["bar"], 13);
  EXPECT_GE(asides["recording"], 8);
  // The watch owes a pass after commands, at most one a period.
  EXPECT_GE(passes["idle"], 1);
  EXPECT_LE(passes["idle"], 8);
}

TEST_F(LoopTest, ClosingTheChannelWhileRecordingEndsTheLoopWithoutTheStop) {
  auto [sender, inbox] = make_command_channel(io_.get_executor());
  bool finished = false;
  testing::TestSteps steps;
  steps.handle = [&](Recorder& r, RecorderCommand) -> asio::awaitable<void> {
    r.recording.emplace().last_sound = clock_.mono();
    co_return;
  };
  steps.finish = [&](Recorder&, StopCause, std::optional<RecorderNotice>) -> asio::awaitable<void> {
    finished = true;
    co_return;
  };
  ASSERT_FALSE(sender.try_send(RecorderCommand::Start{}));
  sender = CommandSender(nullptr);
  run_loop(std::move(inbox), &steps);
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(finished);
}

TEST_F(LoopTest, AQuitDuringASilentSignInCheckIsHandledAtOnce) {
  // The service takes the request and never answers.
  auto server = testing::http_standin();
  standin::Reply silent;
  silent.mode = standin::Reply::Mode::Silent;
  server->always("GET", "/v1/users/me", silent);
  (void)change_settings(*shared_, [&](Settings& s) { s.app_origin = server->origin(); });
  shared_->token.set_token("tok-1");

  asio::thread_pool blocking(1);
  asio::io_context loop_io;  // ends before the fixture's parts
  auto channel = make_command_channel(loop_io.get_executor());
  CommandSender& sender = channel.first;
  // The request waits an hour for its answer, so a Quit that waited behind the
  // check would not be handled within the run's bound.
  ApiOptions patient;
  patient.timeout = std::chrono::hours(1);
  auto account = service_account(*shared_, blocking, patient);
  testing::TestSteps steps;
  std::vector<std::string> handled;
  steps.handle = [&](Recorder&, RecorderCommand command) -> asio::awaitable<void> {
    if (std::holds_alternative<RecorderCommand::Quit>(command.kind)) {
      handled.push_back("quit");
      loop_io.stop();  // as the program's end stops its run time
    } else {
      handled.push_back("check calls");
    }
    co_return;
  };
  // Once the request is out, a command and then Quit.
  auto quit_when_asked = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (server->received("/v1/users/me").empty()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(sender.try_send(RecorderCommand::CheckCalls{}));
    EXPECT_FALSE(sender.try_send(RecorderCommand::Quit{}));
  };
  asio::co_spawn(loop_io, std::move(quit_when_asked), asio::detached);
  asio::co_spawn(
      loop_io,
      recorder_loop(*shared_, std::move(channel.second), clock_, StatusOutlets{},
                    RecorderSetup{{account.get()}, nullptr, nullptr, &steps}, [] { return 0u; }),
      asio::detached);
  loop_io.run_for(std::chrono::seconds(60));

  // Both are handled while the request waits on.
  EXPECT_EQ(handled, (std::vector<std::string>{"check calls", "quit"}));
  EXPECT_TRUE(shared_->status.get().signed_in);
  EXPECT_EQ(shared_->token.current_token(), "tok-1");
}

// ---- the start's sign-in check ----------------------------------------------------

TEST_F(LoopTest, TheSignInAnswerIsNeverLostToACommandTakenJustBeforeIt) {
  // The service's answer comes a few turns of the run time after a command:
  // over the cases it lands before, inside and after the moment the check's
  // wait on the answer is cancelled because the command came first.
  for (int round = 0; round < 25; ++round) {
    for (int turns = 0; turns < 8; ++turns) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", turns " << turns);
      shared_->status.change([](RecorderSnapshot& b) { b.email.reset(); });
      testing::FakeAccount account;  // outlives the run time below
      account.stored = "tok";
      asio::io_context io;
      auto channel = make_command_channel(io.get_executor());
      CommandSender& sender = channel.first;
      account.before_answer = [&sender, turns]() -> asio::awaitable<void> {
        co_await sender.send(RecorderCommand::CheckCalls{});
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
      };
      RecorderSetup setup;
      setup.ports.account = &account;
      Recorder recorder(*shared_, clock_, StatusOutlets{}, std::move(setup));
      std::optional<StartCheck> check;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto done = co_await check_sign_in_at_start(recorder, channel.second);
            check = std::move(done);
          },
          asio::detached);
      io.run_for(10s);  // the bound only catches a check that waits for good
      ASSERT_TRUE(check) << "the check never ended";
      EXPECT_EQ(check->kept.size(), 1u);
      EXPECT_EQ(shared_->status.get().email, "ada@example.com");
    }
  }
}

TEST_F(LoopTest, ASignInCheckWithoutAnAnswerLetsTheLoopGoOnAfterItsBound) {
  testing::LogCapture log;
  asio::steady_timer* held = nullptr;
  auto channel = make_command_channel(io_.get_executor());
  testing::FakeAccount account;
  account.stored = "tok";
  // The service answers only once the check has gone on without it.
  account.before_answer = [&held]() -> asio::awaitable<void> {
    asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::hours(1));
    held = &hold;
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  RecorderSetup setup;
  setup.ports.account = &account;
  Recorder recorder(*shared_, clock_, StatusOutlets{}, std::move(setup));
  std::optional<StartCheck> check;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto done = co_await check_sign_in_at_start(recorder, channel.second, 20ms);
        check = std::move(done);
        held->cancel();
      },
      asio::detached);
  io_.run_for(10s);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->ended);
  EXPECT_TRUE(log.contains("the sign-in check did not answer within"));
  EXPECT_EQ(recorder.sign_in_retry_at, clock_.mono() + kSignInRetry);
  EXPECT_FALSE(shared_->status.get().email) << "an answer after the bound is dropped";
  EXPECT_TRUE(log.contains("the sign-in check answered after the start had gone on without it"));
}

TEST(RecorderStartTest, EachOfAHundredStartsReachesItsFirstCallWatch) {
  Runtime rt;
  testing::TempDir dir;
  auto shared = AppState::load(dir.path(), dir.path() / "models", rt.executor());
  testing::FakeClock clock;
  for (int start = 0; start < 100; ++start) {
    SCOPED_TRACE(::testing::Message() << "start " << start);
    shared->status.change([](RecorderSnapshot& b) { b.email.reset(); });
    auto channel = make_command_channel(rt.executor());
    std::optional<CommandSender> sender(channel.first);
    channel.first = CommandSender(nullptr);
    CommandSender* asking = &*sender;
    auto first_watch = std::make_shared<std::promise<std::optional<std::string>>>();
    auto ended = std::make_shared<std::promise<void>>();
    testing::FakeAccount account;
    account.stored = "tok";
    // A page's command comes just as the service answers.
    account.before_answer = [asking]() -> asio::awaitable<void> {
      co_await asking->send(RecorderCommand::SettingsChanged{});
    };
    testing::TestSteps steps;
    steps.watch = [first_watch, watched = false](Recorder& r) mutable -> asio::awaitable<void> {
      if (!watched) first_watch->set_value(r.shared.status.get().email);
      watched = true;
      co_return;
    };
    asio::co_spawn(asio::make_strand(rt.executor()),
                   recorder_loop(*shared, std::move(channel.second), clock, StatusOutlets{},
                                 RecorderSetup{{&account}, nullptr, nullptr, &steps}),
                   [ended](std::exception_ptr) { ended->set_value(); });
    auto watched = first_watch->get_future();
    ASSERT_EQ(watched.wait_for(30s), std::future_status::ready) << "the recorder never woke";
    EXPECT_EQ(watched.get(), "ada@example.com");
    sender.reset();  // the last sender: the loop ends
    ASSERT_EQ(ended->get_future().wait_for(30s), std::future_status::ready);
  }
  rt.stop();
}

}  // namespace
}  // namespace tessavon
