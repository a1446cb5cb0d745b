// The "Back to your work" card's step of the call watch: the rule table over
// a stepped clock, the window filter, and the recorder offering a card,
// asking about the notetaker and putting the card away against the stand-in.
#include "recorder/work_back.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/race.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/recording.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/signed_in_shared.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using Phase = RecorderPhase;

// ---- the rule table ------------------------------------------------------------------

struct Tick {
  int at;  // seconds from the first tick
  bool call;
  CardRule rule;
  Phase phase = Phase::Idle;
  bool on = true;
  bool kept = false;
};

struct RuleCase {
  const char* name;
  std::vector<Tick> ticks;
};

TEST(CardRuleTest, TheTicksOfACallChooseTheRules) {
  using enum CardRule;
  const RuleCase cases[] = {
      {"a call of a minute",
       {{0, true, NoteWindows},
        {30, true, None},
        {60, false, None},
        {74, false, None},
        {75, false, Offer},
        {90, false, None}}},
      {"a 59-second call gets no card",
       {{0, true, NoteWindows}, {59, false, None}, {74, false, None}, {80, false, None}}},
      {"a call that comes back before the offer",
       {{0, true, NoteWindows},
        {20, false, None},
        {30, true, None},
        {50, false, None},
        {64, false, None},
        {65, false, None}}},
      {"... and then lasts a minute",
       {{0, true, NoteWindows},
        {20, false, None},
        {30, true, None},
        {61, false, None},
        {76, false, Offer}}},
      {"a stop still running",
       {{0, true, NoteWindows},
        {60, false, None, Phase::Recording},
        {75, false, None, Phase::Stopping},
        {90, false, Offer, Phase::Detected}}},
      {"the setting off mid-call",
       {{0, true, NoteWindows},
        {30, true, PutAway, Phase::Idle, false},
        {31, true, None, Phase::Idle, false},
        {40, true, NoteWindows},
        {80, false, None},
        {95, false, None}}},
      {"a call while a card is kept",
       {{0, true, NoteWindows},
        {60, false, None},
        {75, false, Offer},
        {100, true, Carry, Phase::Idle, true, true},
        {110, true, None, Phase::Idle, true, true}}},
      {"the setting off with a card kept",
       {{0, false, PutAway, Phase::Idle, false, true}, {1, false, None, Phase::Idle, false}}},
  };
  for (const auto& c : cases) {
    WorkBackState record;
    std::uint64_t serial = 0;
    const MonoInstant start{1000s};
    for (const auto& t : c.ticks) {
      CardTick tick;
      tick.now = start + std::chrono::seconds(t.at);
      tick.call = t.call;
      tick.phase = t.phase;
      tick.resume_work = t.on;
      tick.end_after = 15s;
      tick.card_kept = t.kept;
      tick.next_serial = serial + 1;
      EXPECT_EQ(choose_card_rule(record, tick), t.rule) << c.name << " at " << t.at;
      if (t.rule == NoteWindows || t.rule == Carry) {
        ++serial;
        EXPECT_EQ(record.serial, serial) << c.name;
        EXPECT_EQ(record.call_since, tick.now) << c.name;
      }
      if (t.rule == Offer) {
        EXPECT_EQ(record.offered_at, tick.now) << c.name;
      }
      if (t.rule == PutAway) {
        EXPECT_EQ(record, WorkBackState{}) << c.name;
      }
    }
  }
}

TEST(CardRuleTest, AShortCallsRecordIsEmptiedAndACarriedCardNamesItsSession) {
  WorkBackState record;
  CardTick tick;
  tick.resume_work = true;
  tick.now = MonoInstant{1000s};
  tick.call = true;
  tick.next_serial = 1;
  choose_card_rule(record, tick);
  record.session = "s-1";
  tick.call = false;
  tick.now += 30s;
  choose_card_rule(record, tick);
  tick.now += 15s;
  EXPECT_EQ(choose_card_rule(record, tick), CardRule::None);
  EXPECT_EQ(record, WorkBackState{});

  // A minute-long call, offered, then a new call while its card is kept.
  tick.call = true;
  choose_card_rule(record, tick);
  record.session = "s-2";
  tick.call = false;
  tick.now += 60s;
  choose_card_rule(record, tick);
  tick.now += 15s;
  ASSERT_EQ(choose_card_rule(record, tick), CardRule::Offer);
  tick.call = true;
  tick.card_kept = true;
  tick.next_serial = 9;
  tick.now += 5s;
  ASSERT_EQ(choose_card_rule(record, tick), CardRule::Carry);
  EXPECT_TRUE(record.carry);
  EXPECT_EQ(record.carried, "s-2");
  EXPECT_FALSE(record.session);
  EXPECT_FALSE(record.offered_at);
}

// ---- the window filter ------------------------------------------------------------------

TEST(WindowsToOfferTest, TheProgramsOwnAndTheCallsWindowsStayOut) {
  const std::vector<WorkWindow> windows = {
      {"zoom", "Zoom Meeting", 1, 0},
      {"Tessavon-desktop", "Back to your work", 2, 0},
      {"", "no owner", 3, 0},
      {"gedit", "notes.txt", 4, 0},
      {"firefox", "Zoom Meeting - Zoom", 5, 0},
      {"firefox", "Docs", 6, 0},
      {"slack", "general", 7, 0},
  };
  auto handles = [](const std::vector<WorkWindow>& kept) {
    std::vector<std::uint64_t> out;
    for (const auto& w : kept) out.push_back(w.handle);
    return out;
  };
  EXPECT_EQ(handles(windows_to_offer(windows, {CallApp::Zoom})),
            (std::vector<std::uint64_t>{4, 6, 7}));
  EXPECT_EQ(handles(windows_to_offer(windows, {CallApp::Slack})),
            (std::vector<std::uint64_t>{1, 4, 5, 6}));
  EXPECT_EQ(handles(windows_to_offer(windows, {CallApp::Slack}, 2)),
            (std::vector<std::uint64_t>{1, 4}));

  std::vector<WorkWindow> eight;
  for (std::uint64_t i = 0; i < 8; ++i) eight.push_back({"xterm", "shell", i, 0});
  EXPECT_EQ(windows_to_offer(eight, {}).size(), kCardWindows);
}

TEST(WorkWindowsOfTest, NormalTaskbarWindowsOfOtherProgramsNamedByTheirProcess) {
  auto info = [](std::uint32_t number, std::int32_t pid, std::string process, std::string klass) {
    platform::WindowInfo w;
    w.number = number;
    w.owner_pid = pid;
    w.process = std::move(process);
    w.owner_name = std::move(klass);
    w.title = "t" + std::to_string(number);
    return w;
  };
  auto dialog = info(3, 40, "gedit", "Gedit");
  dialog.type = platform::WindowType::Dialog;
  auto shy = info(4, 41, "popup", "Popup");
  shy.skip_taskbar = true;
  const std::vector<platform::WindowInfo> listed = {info(1, 40, "gedit", "Gedit"),
                                                    info(2, 99, "tessavon-desktop", "Tessavon"),
                                                    dialog, shy, info(5, 42, "", "Firefox-esr")};
  const auto kept = work_windows_of(listed, 99);
  EXPECT_EQ(kept, (std::vector<WorkWindow>{{"gedit", "t1", 1, 40}, {"Firefox-esr", "t5", 5, 42}}));
}

TEST(CallAppsOfFactsTest, FactsThenHoldersThenTitlesEachOnce) {
  ProbeResult probe;
  probe.facts = {CallFact{"Zoom", std::nullopt, std::nullopt, CallApp::Zoom}};
  probe.apps = {CallApp::Slack, CallApp::Zoom};
  probe.title_calls = {TitleCall{CallApp::Meet, "abc-defg-hij"}, TitleCall{CallApp::Slack, {}}};
  EXPECT_EQ(call_apps_of_facts(probe),
            (std::vector<CallApp>{CallApp::Zoom, CallApp::Slack, CallApp::Meet}));
}

// ---- the recorder against the stand-in ------------------------------------------------

constexpr const char* kAsk = "/v1/live/notetaker";

asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
}

class WorkBackTest : public ::testing::Test {
 protected:
  WorkBackTest() {
    Settings settings;
    settings.app_origin = server_->origin();
    settings.notify_report_ready = false;
    settings.resume_work = true;
    settings.end_after_seconds = 15;
    shared_ = testing::signed_in_shared(dir_.path(), rt_.executor(), settings, inbox_);

    ctx_->executor = rt_.executor();
    ctx_->blocking = &rt_.blocking();
    ctx_->api_options.timeout = 5s;
    ctx_->api_options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    watch_->pool = &rt_.blocking();
    watch_->work_windows = [this] { return desktop_; };
    RecorderSetup setup;
    setup.ports.windows = &windows_;
    setup.context = ctx_;
    setup.watch = watch_;
    recorder_ = std::make_unique<Recorder>(*shared_, clock_, StatusOutlets{}, setup);
  }
  ~WorkBackTest() override { rt_.stop(); }

  Recorder& r() { return *recorder_; }

  static ProbeResult zoom_call() {
    ProbeResult probe;
    probe.facts = {CallFact{"Zoom", std::nullopt, std::nullopt, CallApp::Zoom}};
    probe.apps = {CallApp::Zoom};
    return probe;
  }

  // One card step after `probe`, `by` after the last.
  void tick(std::chrono::seconds by, const ProbeResult& probe) {
    clock_.advance(by);
    testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
      co_await offer_work_back(r(), probe);
      co_return true;
    });
  }
  void tick(std::chrono::seconds by) { tick(by, ProbeResult{}); }

  void handle(RecorderCommand command) {
    testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
      co_await handle_command(r(), *ctx_, std::move(command));
      co_return true;
    });
  }

  std::optional<RecorderCommand> next_command() {
    return testing::run_task(rt_, [this]() -> asio::awaitable<std::optional<RecorderCommand>> {
      auto receive = [this] { return inbox_->receive(); };
      auto limit = [] { return pause_for(10s); };
      auto raced = co_await race(receive, limit);
      if (raced.first && *raced.first) co_return std::move(**raced.first);
      co_return std::nullopt;
    });
  }

  std::optional<ResumeCard> card() const { return shared_->resume_card.get(); }

  // A call seen for `length` (its end noted `length` after its start), then
  // the stop's wait.
  void call_of(std::chrono::seconds length) {
    tick(0s, zoom_call());
    auto left = length - 1s;
    while (left > 0s) {
      const auto step = std::min<std::chrono::seconds>(left, 30s);
      tick(step, zoom_call());
      left -= step;
    }
    tick(1s);
    tick(15s);
  }

  Runtime rt_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<standin::Server> server_ = testing::http_standin();
  std::shared_ptr<AppState> shared_;
  std::optional<CommandReceiver> inbox_;
  std::shared_ptr<RecordingContext> ctx_ = std::make_shared<RecordingContext>();
  std::shared_ptr<CallWatch> watch_ = std::make_shared<CallWatch>();
  testing::FakeRecorderWindows windows_;
  std::vector<WorkWindow> desktop_ = {
      {"zoom", "Zoom Meeting ID 123", 31, 7},
      {"tessavon-desktop", "own card", 32, 8},
      {"gedit", "quarterly-plan.txt", 33, 9},
      {"firefox", "Budget sheet", 34, 10},
  };
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(WorkBackTest, AMinuteLongCallOffersTheWindowsInFrontBeforeIt) {
  testing::LogCapture log;
  call_of(60s);
  const auto kept = card();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->windows.size(), 2u);
  EXPECT_EQ(kept->windows[0].handle, 33u);
  EXPECT_EQ(kept->windows[1].handle, 34u);
  EXPECT_EQ(kept->back, (std::vector<bool>{false, false}));
  EXPECT_EQ(kept->call.state, CallFollowUp::State::NotRecorded);
  EXPECT_EQ(kept->key, account_key(server_->origin(), std::string("token-1")));
  EXPECT_EQ(windows_.cards_opened, std::vector<std::uint64_t>{kept->serial});
  EXPECT_TRUE(log.contains("resume: the call is over; 2 windows offered back"));
  for (const auto& line : log.lines()) {
    for (const auto& w : desktop_) EXPECT_EQ(line.find(w.title), std::string::npos) << line;
  }

  // The offered card is not offered again, and a new call carries it over.
  tick(30s);
  EXPECT_EQ(windows_.cards_opened.size(), 1u);
  desktop_.push_back({"xterm", "build", 35, 11});
  tick(5s, zoom_call());
  EXPECT_FALSE(card());
  EXPECT_EQ(windows_.cards_closed, 1);
  ASSERT_TRUE(r().work_back.windows);
  std::vector<std::uint64_t> carried;
  for (const auto& w : *r().work_back.windows) carried.push_back(w.handle);
  EXPECT_EQ(carried, (std::vector<std::uint64_t>{33, 34, 35}));
}

TEST_F(WorkBackTest, A59SecondCallGivesNoCard) {
  call_of(59s);
  tick(30s);
  EXPECT_FALSE(card());
  EXPECT_TRUE(windows_.cards_opened.empty());
  EXPECT_EQ(r().work_back, WorkBackState{});
}

TEST_F(WorkBackTest, TheSettingOffOrASignInChangePutsTheCardAway) {
  call_of(90s);
  ASSERT_TRUE(card());
  testing::LogCapture log;
  ASSERT_TRUE(change_settings(*shared_, [](Settings& s) { s.resume_work = false; }));
  tick(2s);
  EXPECT_FALSE(card());
  EXPECT_EQ(windows_.cards_closed, 1);
  EXPECT_TRUE(log.contains("resume: the card is put away"));

  ASSERT_TRUE(change_settings(*shared_, [](Settings& s) { s.resume_work = true; }));
  call_of(90s);
  ASSERT_TRUE(card());
  handle(RecorderCommand{RecorderCommand::SignInChanged{}});
  EXPECT_FALSE(card());
  EXPECT_EQ(r().work_back, WorkBackState{});
}

TEST_F(WorkBackTest, TheNotetakerIsAskedAfterAMinuteAndItsMeetingIsFollowed) {
  server_->script("GET", kAsk, Reply::json(200, R"({"session_id":"nt-5"})"));
  server_->always("GET", "/v1/meeting-sessions/nt-5/summaries",
                  Reply::json(200, R"({"availability":{"state":"processing"}})"));
  tick(0s, zoom_call());
  tick(30s, zoom_call());
  tick(29s, zoom_call());
  EXPECT_TRUE(server_->received(kAsk).empty());
  tick(1s, zoom_call());
  auto answer = next_command();
  ASSERT_TRUE(answer);
  const auto asks = server_->received(kAsk);
  ASSERT_EQ(asks.size(), 1u);
  const auto& asked = asks.front();
  EXPECT_NE(asked.target.find("2026-03-01T09%3A30%3A00Z"), std::string::npos) << asked.target;
  handle(std::move(*answer));
  EXPECT_EQ(r().work_back.session, "nt-5");

  // Followed now: no further question.
  tick(300s, zoom_call());
  EXPECT_EQ(server_->received(kAsk).size(), 1u);
  tick(1s);
  tick(15s);
  const auto kept = card();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->call.state, CallFollowUp::State::Preparing);
  EXPECT_EQ(kept->call.link, "/post-meeting/nt-5");
  // Its report is followed from the offer on.
  EXPECT_TRUE(testing::eventually(
      [&] { return !server_->received("/v1/meeting-sessions/nt-5/summaries").empty(); },
      std::chrono::seconds(10), "the desktop to catch up"));
}

TEST_F(WorkBackTest, TheQuestionWaitsFiveMinutesBetweenAsks) {
  tick(0s, zoom_call());
  tick(60s, zoom_call());  // the stand-in knows no meeting: no answer comes
  EXPECT_TRUE(testing::eventually([&] { return server_->received(kAsk).size() == 1; },
                                  std::chrono::seconds(10), "the desktop to catch up"));
  tick(299s, zoom_call());
  EXPECT_EQ(server_->received(kAsk).size(), 1u);
  tick(1s, zoom_call());
  EXPECT_TRUE(testing::eventually([&] { return server_->received(kAsk).size() == 2; },
                                  std::chrono::seconds(10), "the desktop to catch up"));
}

}  // namespace
}  // namespace tessavon
