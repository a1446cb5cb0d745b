#include "recorder/call_states.hpp"
#include "recorder/recorder_loop.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kAllApps = {"teams", "zoom", "meet", "webex", "slack", "browser"};

CallRecord browser_call(CallApp app, std::optional<std::string> code = std::nullopt) {
  CallRecord call;
  call.app = app;
  call.browser = "chrome";
  call.mic_since = 5;
  call.meet_code = std::move(code);
  return call;
}

ProbeResult probe_with(std::vector<CallFact> facts, std::vector<BrowserHolder> browsers,
                       std::vector<TitleCall> titles = {}, std::vector<CallApp> apps = {},
                       std::vector<std::string> watch = kAllApps) {
  ProbeResult p;
  p.facts = std::move(facts);
  p.browsers = std::move(browsers);
  p.title_calls = std::move(titles);
  p.apps = std::move(apps);
  p.watch = std::move(watch);
  return p;
}

TEST(CallStatus, TheFirstLostRuleThatAppliesGivesTheReason) {
  const CallFact meet_fact{"Google Meet in chrome", "chrome", "abc-defg-hij", CallApp::Meet};
  const BrowserHolder chrome5{"chrome", 5};
  CallRecord no_browser;
  no_browser.app = CallApp::Zoom;
  CallRecord no_since = browser_call(CallApp::Meet);
  no_since.mic_since.reset();

  struct Case {
    const char* name;
    CallRecord call;
    ProbeResult probe;
    CallStatus want;
  } cases[] = {
      {"seen",
       browser_call(CallApp::Meet, "abc-defg-hij"),
       probe_with({meet_fact}, {chrome5}, {{CallApp::Meet, "abc-defg-hij"}}),
       {CallState::Seen, ""}},
      {"a Meet call with a code needs its own code on screen",
       browser_call(CallApp::Meet, "xyz-wxyz-xyz"),
       probe_with({meet_fact}, {chrome5}, {{CallApp::Meet, "abc-defg-hij"}}),
       {CallState::Lost, "another Google Meet call is on screen"}},
      {"1 not watched",
       browser_call(CallApp::Zoom),
       probe_with({}, {}, {}, {}, {"meet"}),
       {CallState::Lost, "Zoom is not watched any more"}},
      {"2 no browser",
       no_browser,
       probe_with({}, {chrome5}),
       {CallState::Lost, "Zoom let go of the microphone"}},
      {"3 no time to compare",
       no_since,
       probe_with({}, {chrome5}),
       {CallState::Lost, "no Google Meet window is in front and chrome gave no time to compare"}},
      {"4 browser gone",
       browser_call(CallApp::Meet),
       probe_with({}, {{"firefox", 1}}),
       {CallState::Lost, "chrome let go of the microphone"}},
      {"5 browser without tag",
       browser_call(CallApp::Meet),
       probe_with({}, {{"chrome", std::nullopt}}),
       {CallState::Lost, "chrome gave no time to compare"}},
      {"6 new tag",
       browser_call(CallApp::Meet),
       probe_with({}, {{"chrome", 6}}),
       {CallState::Lost, "chrome started using the microphone again, so this may be another call"}},
      {"7 another Meet",
       browser_call(CallApp::Browser),
       probe_with({}, {chrome5}, {{CallApp::Meet, "abc-defg-hij"}}),
       {CallState::Lost, "another Google Meet call is on screen"}},
      {"8 an app took the microphone",
       browser_call(CallApp::Meet),
       probe_with({}, {chrome5}, {}, {CallApp::Slack, CallApp::Zoom}),
       {CallState::Lost, "Slack has the microphone"}},
      {"9 another meeting window",
       browser_call(CallApp::Meet),
       probe_with({}, {chrome5}, {{CallApp::Teams, std::nullopt}}),
       {CallState::Lost, "a Microsoft Teams window appeared"}},
      {"kept", browser_call(CallApp::Meet), probe_with({}, {chrome5}), {CallState::Kept, ""}},
      // Earlier rules win over later ones.
      {"6 before 8",
       browser_call(CallApp::Meet),
       probe_with({}, {{"chrome", 7}}, {{CallApp::Teams, std::nullopt}}, {CallApp::Zoom}),
       {CallState::Lost, "chrome started using the microphone again, so this may be another call"}},
      {"1 before 2",
       no_browser,
       probe_with({}, {}, {}, {}, {}),
       {CallState::Lost, "Zoom is not watched any more"}},
  };
  for (auto& c : cases) EXPECT_EQ(call_status(c.call, c.probe), c.want) << c.name;
}

TEST(CallStatus, ASeenCallTakesWhatTheProbeKnows) {
  CallRecord call;
  call.app = CallApp::Meet;
  call.other_windows = {CallApp::Zoom};
  const auto probe = probe_with(
      {{"Google Meet in chrome", "chrome", "abc-defg-hij", CallApp::Meet}}, {{"chrome", 9}},
      {{CallApp::Meet, "abc-defg-hij"},
       {CallApp::Teams, std::nullopt},
       {CallApp::Zoom, std::nullopt}});
  EXPECT_EQ(call_status(call, probe).state, CallState::Seen);
  EXPECT_EQ(call.meet_code, "abc-defg-hij");
  EXPECT_EQ(call.browser, "chrome");
  EXPECT_EQ(call.mic_since, 9u);
  EXPECT_EQ(call.other_windows, (std::vector<CallApp>{CallApp::Zoom, CallApp::Teams}));

  // A Teams window that was already there when the call was seen keeps it.
  const auto later = probe_with({}, {{"chrome", 9}}, {{CallApp::Teams, std::nullopt}});
  EXPECT_EQ(call_status(call, later).state, CallState::Kept);
}

TEST(SameCall, ComparesCodesAndBrowsersOnlyWhenBothAreKnown) {
  CallRecord a = browser_call(CallApp::Meet, "abc-defg-hij");
  CallRecord b = a;
  EXPECT_TRUE(same_call(a, b));
  b.meet_code.reset();
  b.browser.reset();
  EXPECT_TRUE(same_call(a, b));
  b.meet_code = "xyz-wxyz-xyz";
  EXPECT_FALSE(same_call(a, b));
  b = a;
  b.browser = "firefox";
  EXPECT_FALSE(same_call(a, b));
  b = a;
  b.app = CallApp::Zoom;
  EXPECT_FALSE(same_call(a, b));
}

TEST(WaitingInfo, CountsDownToTheRetryAndNotesTheLobby) {
  const MonoInstant now{std::chrono::seconds(1000)};
  WaitingCall waiting;
  waiting.code = "meeting_in_progress";
  waiting.message = "Another recording is live.";
  waiting.retry_at = now + 7500ms;
  waiting.notetaker_session = "s-1";
  auto info = waiting_info(waiting, now);
  EXPECT_EQ(info.retry_in, 7u);
  EXPECT_EQ(info.code, "meeting_in_progress");
  EXPECT_EQ(info.notetaker_session, "s-1");
  EXPECT_FALSE(info.listening);
  EXPECT_EQ(waiting_info(waiting, now + 8s).retry_in, 0u);
  waiting.lobby =
      std::shared_ptr<LobbyCapture>(reinterpret_cast<LobbyCapture*>(&waiting), [](auto*) {});
  EXPECT_TRUE(waiting_info(waiting, now).listening);
}

class CallStatesTest : public ::testing::Test {
 protected:
  CallStatesTest()
      : shared_(AppState::load(dir_.path(), dir_.path() / "models", io_.get_executor())),
        recorder_(*shared_, clock_, StatusOutlets{}) {}

  testing::TempDir dir_;
  asio::io_context io_;
  testing::FakeClock clock_;
  std::shared_ptr<AppState> shared_;
  Recorder recorder_;
};

TEST_F(CallStatesTest, HoldingACallKeepsItsAppAndDropsTheWaitingCall) {
  testing::LogCapture log;
  recorder_.waiting = WaitingCall{};
  recorder_.held_over_since = clock_.mono();
  CallRecord zoom;
  zoom.app = CallApp::Zoom;
  set_held(recorder_, zoom, true);
  EXPECT_FALSE(recorder_.waiting);
  EXPECT_FALSE(recorder_.held_over_since);
  EXPECT_EQ(local_state_snapshot(*shared_).held_app, "zoom");
  EXPECT_TRUE(read_local_state(dir_ / kStateFile).held_app == "zoom") << "saved to the file";
  EXPECT_TRUE(shared_->status.get().held);
  EXPECT_TRUE(shared_->status.get().held_by_hand);
  EXPECT_TRUE(
      log.contains("the Zoom call is left alone until it is over: nothing starts in it by itself"));

  // The same app again changes nothing and logs nothing.
  const auto lines = log.lines().size();
  set_held(recorder_, zoom, true);
  EXPECT_EQ(log.lines().size(), lines);

  // A call held for another reason than the user's stop is not kept for the
  // next run, and the status does not say the user stopped it.
  set_held(recorder_, zoom, false);
  EXPECT_TRUE(recorder_.held);
  EXPECT_EQ(local_state_snapshot(*shared_).held_app, std::nullopt);
  EXPECT_TRUE(read_local_state(dir_ / kStateFile).held_app == std::nullopt) << "saved to the file";
  EXPECT_TRUE(shared_->status.get().held);
  EXPECT_FALSE(shared_->status.get().held_by_hand);

  recorder_.waiting = WaitingCall{};
  set_held(recorder_, std::nullopt, false);
  EXPECT_TRUE(recorder_.waiting) << "holding nothing leaves the waiting call";
  EXPECT_EQ(local_state_snapshot(*shared_).held_app, std::nullopt);
  EXPECT_FALSE(shared_->status.get().held);
}

TEST_F(CallStatesTest, TheWaitingViewFollowsTheWaitingCall) {
  WaitingCall waiting;
  waiting.call.app = CallApp::Meet;
  waiting.code = "notetaker_joining";
  waiting.notetaker_session = "nt-1";
  waiting.retry_at = clock_.mono() + 20s;
  recorder_.waiting = waiting;
  shared_->status.change([](RecorderSnapshot& b) {
    b.via = "Google Meet in chrome";
    b.starts_in = 2;
  });
  EXPECT_TRUE(publish_waiting(recorder_)) << "the notetaker's meeting came into view";
  auto b = shared_->status.get();
  ASSERT_TRUE(b.notetaker);
  EXPECT_EQ(b.notetaker->session, "nt-1");
  EXPECT_EQ(b.phase, RecorderPhase::Waiting);
  EXPECT_EQ(b.app, CallApp::Meet);
  ASSERT_TRUE(b.waiting);
  EXPECT_EQ(b.waiting->retry_in, 20u);
  EXPECT_FALSE(b.via || b.starts_in);

  recorder_.waiting.reset();
  EXPECT_TRUE(publish_waiting(recorder_)) << "the notetaker's meeting left the view";
  b = shared_->status.get();
  EXPECT_EQ(b.phase, RecorderPhase::Idle);
  EXPECT_FALSE(b.app || b.waiting || b.notetaker);
  EXPECT_FALSE(publish_waiting(recorder_)) << "nothing changed";
}

}  // namespace
}  // namespace tessavon
