// The notetaker question, its view, the owner check after a hand-off and
// the end from the bar, against the stand-in service with a stepped clock.
#include "recorder/notetaker.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/race.hpp"
#include "recorder/recording.hpp"
#include "service/reports.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/log_capture.hpp"
#include "support/service_peer.hpp"
#include "support/signed_in_shared.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;

constexpr const char* kAsk = "/v1/live/notetaker";

asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
}

CallRecord zoom_call() {
  CallRecord call;
  call.app = CallApp::Zoom;
  call.meet_code = "123";
  call.first_seen = std::chrono::system_clock::time_point(std::chrono::seconds(1'772'357'400));
  return call;
}

NotetakerSession session(std::string id, std::optional<std::int64_t> since = std::nullopt,
                         std::optional<std::string> title = std::nullopt) {
  return NotetakerSession{std::move(id), since, std::move(title)};
}

Refused refusal(std::uint16_t status) {
  Refused refused;
  refused.status = status;
  refused.message = "The server refused the request.";
  return refused;
}

// ---- the pure steps -----------------------------------------------------------------

TEST(WaitingMessageTest, EachCodeHasItsText) {
  const std::pair<const char*, const char*> cases[] = {
      {"notetaker_recording",
       "Your notetaker is recording this meeting. If it leaves, Tessavon records the rest from "
       "this computer."},
      {"notetaker_joining",
       "Your notetaker is joining this meeting. If it is not let in, Tessavon records it from "
       "this computer."},
      {"meeting_in_progress",
       "Another recording of yours is live. Tessavon records this call once that one ends."},
      {"", "Tessavon asks again in a moment."},
      {"Notetaker_Recording", "Tessavon asks again in a moment."},
      {"daily_cap", "Tessavon asks again in a moment."},
  };
  for (auto [code, text] : cases) EXPECT_EQ(waiting_message(code), text) << code;
}

TEST(TakeAnswerTest, OutcomesSetTheAnswerTheNextQuestionAndTheEnd) {
  using Outcome = ApiResult<std::optional<NotetakerSession>>;
  const Outcome meeting = std::optional<NotetakerSession>(session("nt-2", 5, "Weekly"));
  const Outcome ignored = std::optional<NotetakerSession>(session("nt-gone"));
  const Outcome none = std::optional<NotetakerSession>();
  const Outcome signed_out = ApiError{SignedOut{}};
  const Outcome not_found = ApiError{refusal(404)};
  const Outcome unavailable = ApiError{refusal(503)};
  const Outcome unreachable = ApiError{Unreachable{"no connection"}};
  struct Case {
    const char* name;
    const Outcome* outcome;
    bool keep_without_call;
    AnswerTaken result;
    std::optional<std::string> answer;  // the session answered afterwards
    std::chrono::seconds next;
  };
  const Case cases[] = {
      {"a meeting", &meeting, false, AnswerTaken::Taken, "nt-2", 20s},
      {"a meeting, kept without a call", &meeting, true, AnswerTaken::Taken, "nt-2", 20s},
      {"an ignored meeting", &ignored, false, AnswerTaken::Taken, std::nullopt, 20s},
      {"an ignored meeting, kept", &ignored, true, AnswerTaken::Over, std::nullopt, 20s},
      {"no meeting", &none, false, AnswerTaken::Taken, std::nullopt, 20s},
      {"no meeting, kept", &none, true, AnswerTaken::Over, std::nullopt, 20s},
      {"signed out", &signed_out, false, AnswerTaken::Taken, std::nullopt, 20s},
      {"404", &not_found, false, AnswerTaken::Taken, std::nullopt, 300s},
      {"404, kept", &not_found, true, AnswerTaken::Over, std::nullopt, 300s},
      // A passing failure keeps what was shown, and never ends the question.
      {"503", &unavailable, false, AnswerTaken::Taken, "nt-1", 20s},
      {"503, kept", &unavailable, true, AnswerTaken::Taken, "nt-1", 20s},
      {"unreachable, kept", &unreachable, true, AnswerTaken::Taken, "nt-1", 20s},
  };
  const MonoInstant now{std::chrono::seconds(1'000)};
  for (const auto& c : cases) {
    NotetakerQuestion q = new_question(zoom_call());
    q.answer = session("nt-1");
    q.asked_at = now - 3s;
    q.keep_without_call = c.keep_without_call;
    const auto result = take_answer(q, NotetakerAnswer{q.ask_id, *c.outcome}, {"nt-gone"}, now);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(q.answer ? std::optional<std::string>(q.answer->session_id) : std::nullopt, c.answer)
        << c.name;
    EXPECT_EQ(q.not_before, now + c.next) << c.name;
    EXPECT_FALSE(q.asked_at) << c.name;
  }
}

TEST(TakeAnswerTest, AnAnswerToAnotherQuestionOrToNoneOutChangesNothing) {
  const MonoInstant now{std::chrono::seconds(1'000)};
  NotetakerQuestion q = new_question(zoom_call());
  q.answer = session("nt-1");
  q.asked_at = now;
  const ApiResult<std::optional<NotetakerSession>> none = std::optional<NotetakerSession>();
  EXPECT_EQ(take_answer(q, NotetakerAnswer{q.ask_id - 1, none}, {}, now), AnswerTaken::Stale);
  EXPECT_TRUE(q.asked_at);
  EXPECT_TRUE(q.answer);
  q.asked_at.reset();
  EXPECT_EQ(take_answer(q, NotetakerAnswer{q.ask_id, none}, {}, now), AnswerTaken::Stale);
  EXPECT_TRUE(q.answer);
  EXPECT_FALSE(q.not_before);
}

TEST(CardAnswerTest, TakenOnlyWhileTheCallIsWatchedAndTheCardNotOffered) {
  const MonoInstant since{std::chrono::seconds(500)};
  struct Case {
    const char* name;
    std::optional<MonoInstant> call_since;
    std::optional<MonoInstant> offered_at;
    std::uint64_t request;
    const char* answer;
    bool taken;
  };
  const Case cases[] = {
      {"open", since, std::nullopt, 7, "nt-9", true},
      {"no call watched", std::nullopt, std::nullopt, 7, "nt-9", false},
      {"the card was offered", since, since, 7, "nt-9", false},
      {"another question", since, std::nullopt, 6, "nt-9", false},
      {"known before the call", since, std::nullopt, 7, "rec-1", false},
  };
  for (const auto& c : cases) {
    WorkBackState state;
    state.sessions = {"rec-1"};
    state.call_since = c.call_since;
    state.offered_at = c.offered_at;
    state.serial = 7;
    state.session = "nt-old";
    EXPECT_EQ(take_card_answer(state, c.answer, c.request), c.taken) << c.name;
    EXPECT_EQ(state.session, c.taken ? c.answer : "nt-old") << c.name;
  }
}

// ---- the recorder against the stand-in ----------------------------------------------

class NotetakerTest : public ::testing::Test {
 protected:
  NotetakerTest() {
    Settings settings;
    settings.app_origin = server_->origin();
    settings.notify_report_ready = false;
    shared_ = testing::signed_in_shared(dir_.path(), rt_.executor(), settings, inbox_);

    ctx_->executor = rt_.executor();
    ctx_->blocking = &rt_.blocking();
    ctx_->api_options.timeout = 5s;
    ctx_->api_options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    ctx_->report_timings = {1ms, 1ms, 2ms, 1ms, 10s, 10s};
    RecorderSetup setup;
    setup.ports.windows = &windows_;
    setup.context = ctx_;
    recorder_ = std::make_unique<Recorder>(*shared_, clock_, StatusOutlets{}, setup);
  }
  ~NotetakerTest() override { rt_.stop(); }

  Recorder& r() { return *recorder_; }
  RecorderSnapshot status() const { return shared_->status.get(); }
  std::size_t asked() const { return server_->received(kAsk).size(); }

  // One pass of the call watch's notetaker step.
  bool step() { return keep_notetaker_question(r(), *ctx_); }

  void handle(RecorderCommand command) {
    testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
      co_await handle_command(r(), *ctx_, std::move(command));
      co_return true;
    });
  }

  // The next command that reaches the recorder's channel, waiting up to 10 s.
  std::optional<RecorderCommand> next_command() {
    return testing::run_task(rt_, [this]() -> asio::awaitable<std::optional<RecorderCommand>> {
      auto receive = [this] { return inbox_->receive(); };
      auto limit = [] { return pause_for(10s); };
      auto raced = co_await race(receive, limit);
      if (raced.first && *raced.first) co_return std::move(**raced.first);
      co_return std::nullopt;
    });
  }

  // The answer to the question just sent.
  RecorderCommand next_answer() {
    auto command = next_command();
    EXPECT_TRUE(command);
    if (!command) return RecorderCommand{RecorderCommand::CheckCalls{}};
    EXPECT_TRUE(std::holds_alternative<RecorderCommand::NotetakerAnswer>(command->kind));
    return std::move(*command);
  }

  std::optional<std::string> shown() const {
    const auto view = status().notetaker;
    return view ? std::optional<std::string>(view->session) : std::nullopt;
  }

  void notetaker_says(unsigned status, std::string body) {
    server_->script("GET", kAsk, Reply::json(status, std::move(body)));
  }

  // The held call, whose first question the service answers with `id`.
  void held_call_shows(const std::string& id) {
    r().held = zoom_call();
    notetaker_says(200, R"({"session_id":")" + id + R"("})");
    step();
    handle(next_answer());
    ASSERT_EQ(shown(), id);
  }

  Runtime rt_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<standin::Server> server_ = testing::http_standin();
  std::shared_ptr<AppState> shared_;
  std::optional<CommandReceiver> inbox_;
  std::shared_ptr<RecordingContext> ctx_ = std::make_shared<RecordingContext>();
  testing::FakeRecorderWindows windows_;
  BarDismissal& dismissal_ = windows_.dismissal;
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(NotetakerTest, TheHeldCallIsAskedAboutEveryTwentySecondsAndTheAnswerIsShown) {
  r().held = zoom_call();
  notetaker_says(200, R"({"session_id":"nt-7","since":"2026-03-01T09:31:00Z","title":"Weekly"})");
  EXPECT_FALSE(step());
  ASSERT_TRUE(r().question);
  handle(next_answer());
  const auto view = status().notetaker;
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, (NotetakerMeeting{"nt-7", 1'772'357'460'000, "Weekly"}));
  const auto query = server_->received(kAsk).at(0);
  EXPECT_EQ(query.target,
            std::string(kAsk) + "?app=zoom&call_started_at=2026-03-01T09%3A30%3A00Z&meet_code=123");
  EXPECT_EQ(query.headers.at("authorization"), "Bearer token-1");

  // Nothing more goes out for 20 s; then the next question.
  clock_.advance(19'999ms);
  step();
  EXPECT_FALSE(r().question->asked_at);
  clock_.advance(1ms);
  notetaker_says(200, "{}");
  step();
  EXPECT_TRUE(r().question->asked_at);
  handle(next_answer());
  EXPECT_EQ(asked(), 2u);
  EXPECT_FALSE(status().notetaker);
  EXPECT_TRUE(r().question);  // the call is still held
}

TEST_F(NotetakerTest, A404IsLoggedOnceClearsTheViewAndWaitsFiveMinutes) {
  held_call_shows("nt-7");

  testing::LogCapture log;
  clock_.advance(20s);
  notetaker_says(404, R"({"detail":"Not Found"})");
  step();
  handle(next_answer());
  EXPECT_FALSE(status().notetaker);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find(
                                       "the server does not say whether this account's "
                                       "notetaker records the call; asking again in 300 "
                                       "s") != std::string::npos;
                          }),
            1);

  clock_.advance(299s);
  step();
  EXPECT_FALSE(r().question->asked_at);
  clock_.advance(1s);
  step();
  EXPECT_TRUE(r().question->asked_at);
  handle(next_answer());
  EXPECT_EQ(asked(), 3u);
}

TEST_F(NotetakerTest, AQuestionUnansweredForAMinuteIsSentAgainAndTheOldAnswerIsIgnored) {
  r().held = zoom_call();
  notetaker_says(200, R"({"session_id":"nt-old"})");
  notetaker_says(200, R"({"session_id":"nt-new"})");
  step();
  auto late = next_answer();  // held back: it arrives after the resend
  const auto first_id = r().question->ask_id;

  clock_.advance(59'999ms);
  step();
  EXPECT_EQ(r().question->ask_id, first_id);
  clock_.advance(1ms);
  step();
  EXPECT_NE(r().question->ask_id, first_id);
  auto fresh = next_answer();

  handle(std::move(late));
  EXPECT_FALSE(status().notetaker);
  EXPECT_TRUE(r().question->asked_at);  // still out
  handle(std::move(fresh));
  EXPECT_EQ(shown(), "nt-new");
  EXPECT_EQ(asked(), 2u);
}

TEST_F(NotetakerTest, TheWaitingCallIsAskedAboutOnlyWhileTheNotetakerRecordsIt) {
  WaitingCall waiting;
  waiting.call = zoom_call();
  waiting.code = "meeting_in_progress";
  waiting.ask_id = next_ask_id();
  r().held = zoom_call();
  enter_waiting(r(), waiting);
  step();
  EXPECT_FALSE(r().question);  // another recording of the account is live: nothing to ask

  r().waiting->code = "notetaker_recording";
  step();
  ASSERT_TRUE(r().question);
  handle(next_answer());

  // Without a token the question goes; a recording drops it too.
  shared_->token.set_token(std::nullopt);
  step();
  EXPECT_FALSE(r().question);
  shared_->token.set_token("token-1");
  step();
  ASSERT_TRUE(r().question);
  handle(next_answer());
  r().recording.emplace();
  step();
  EXPECT_FALSE(r().question);
  EXPECT_EQ(asked(), 2u);
}

TEST_F(NotetakerTest, TheConfirmedSessionWinsOverAnAnswerNamingAnother) {
  r().held = zoom_call();
  notetaker_says(200, R"({"session_id":"nt-a","since":"2026-03-01T09:31:00Z","title":"Weekly"})");
  step();
  handle(next_answer());
  WaitingCall waiting;
  waiting.call = zoom_call();
  waiting.code = "notetaker_recording";
  waiting.notetaker_session = "nt-w";
  enter_waiting(r(), waiting);
  EXPECT_TRUE(sync_notetaker_view(r()));
  EXPECT_EQ(status().notetaker, (NotetakerMeeting{"nt-w", std::nullopt, std::nullopt}));

  // The same session: the answer's since and title show.
  r().waiting->notetaker_session = "nt-a";
  EXPECT_TRUE(sync_notetaker_view(r()));
  EXPECT_EQ(status().notetaker, (NotetakerMeeting{"nt-a", 1'772'357'460'000, "Weekly"}));
  EXPECT_FALSE(sync_notetaker_view(r()));

  // A session the user ended from the bar is left out of both.
  r().ignored_notetaker_sessions = {"nt-a"};
  EXPECT_TRUE(sync_notetaker_view(r()));
  EXPECT_FALSE(status().notetaker);
}

TEST_F(NotetakerTest, APressThatMetTheNotetakerShowsItUntilTheServiceSaysNoMeeting) {
  bring_question_to(r(), zoom_call(), "nt-5");
  ASSERT_TRUE(r().question);
  EXPECT_TRUE(r().question->keep_without_call);
  // No call is held or waited on: the question stays, is shown and asked at once.
  step();
  EXPECT_EQ(shown(), "nt-5");
  ASSERT_TRUE(r().question->asked_at);
  handle(next_answer());  // the stand-in knows no meeting
  EXPECT_FALSE(r().question);
  EXPECT_FALSE(status().notetaker);

  // A session the user ended is not brought back by a press.
  r().ignored_notetaker_sessions = {"nt-5"};
  bring_question_to(r(), zoom_call(), "nt-5");
  EXPECT_FALSE(r().question);
}

TEST_F(NotetakerTest, TheHandOffChecksTheOwnerThenMovesTheLinkAndTheBarToTheNotetaker) {
  CurrentRecording rec;
  rec.session_id = "rec-1";
  rec.call = zoom_call();
  rec.started = clock_.mono();
  r().recording = std::move(rec);
  dismissal_.dismiss(std::string("rec-1"));

  handle(RecorderCommand{RecorderCommand::StreamEvent{
      "rec-1", std::make_shared<const AudioSocketEvent>(AudioSocketEvent{
                   AudioSocketEvent::NotetakerTookOver{"The notetaker goes on.", "nt-1", true}})}});
  ASSERT_TRUE(r().waiting);
  const std::string own = server_->origin() + "/post-meeting/rec-1";
  EXPECT_EQ(status().last_report_url, own);

  auto link = next_command();
  ASSERT_TRUE(link);
  const auto* moved = std::get_if<RecorderCommand::NotetakerLink>(&link->kind);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->expected, own);
  EXPECT_EQ(moved->link, server_->origin() + "/post-meeting/nt-1");
  auto confirmed = next_command();
  ASSERT_TRUE(confirmed);
  const auto* confirm = std::get_if<RecorderCommand::NotetakerConfirmed>(&confirmed->kind);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->ask_id, r().waiting->ask_id);
  EXPECT_EQ(server_->received("/v1/meeting-sessions/nt-1").at(0).method, "GET");

  // A link for a report the user has since left is not moved.
  handle(RecorderCommand{RecorderCommand::NotetakerLink{"elsewhere", "nowhere"}});
  EXPECT_EQ(status().last_report_url, own);

  handle(std::move(*link));
  handle(std::move(*confirmed));
  const auto s = status();
  EXPECT_EQ(s.last_report_url, server_->origin() + "/post-meeting/nt-1");
  EXPECT_EQ(r().waiting->notetaker_session, "nt-1");
  ASSERT_TRUE(s.waiting);
  EXPECT_EQ(s.waiting->notetaker_session, "nt-1");
  EXPECT_EQ(shown(), "nt-1");
  EXPECT_TRUE(dismissal_.dismissed_for(std::string("nt-1")));
  EXPECT_FALSE(dismissal_.dismissed_for(std::string("rec-1")));

  // The meeting's question asks about the waiting call from now on.
  step();
  ASSERT_TRUE(r().question);
  EXPECT_EQ(r().question->call.app, CallApp::Zoom);
}

TEST_F(NotetakerTest, TheOwnerCheckFollowsTheReportOfTheMeetingThatIsTheAccounts) {
  struct Case {
    unsigned status;
    bool moved;
    const char* followed;
    const char* line;
  };
  const Case cases[] = {
      {200, true, "nt-1", nullptr},
      {403, false, "rec-1",
       "the notetaker's meeting nt-1 is not this account's; the link stays where it was"},
      {404, false, "rec-1",
       "the notetaker's meeting nt-1 is not this account's; the link stays where it was"},
      {500, false, "rec-1", "could not ask whose the notetaker's meeting nt-1 is ("},
  };
  for (const auto& c : cases) {
    server_->script("GET", "/v1/meeting-sessions/nt-1",
                    Reply::json(c.status, c.status == 200 ? R"({"status":"live"})" : "{}"));
    server_->script("GET", std::string("/v1/meeting-sessions/") + c.followed,
                    Reply::json(200, R"({"status":"completed"})"));
    testing::LogCapture log;
    OwnerCheck check;
    check.origin = server_->origin();
    check.token = "token-1";
    check.notetaker_session = "nt-1";
    check.expected = "shown";
    check.watch = report_watch_context(r(), *ctx_, check.origin);
    check.own_session = "rec-1";
    testing::run_task(rt_, [&] {
      return check_notetaker_owner(check, shared_->commands, rt_.blocking(), ctx_->api_options);
    });
    std::vector<std::size_t> kinds;
    std::optional<std::string> ready;
    while (auto command = inbox_->try_receive()) {
      kinds.push_back(command->kind.index());
      if (auto* report = std::get_if<RecorderCommand::ReportReady>(&command->kind)) {
        ready = report->session_id;
      }
    }
    // No ask id was given, so nothing is confirmed.
    const std::size_t link = RecorderCommand::Kind(RecorderCommand::NotetakerLink{}).index();
    const std::size_t report = RecorderCommand::Kind(RecorderCommand::ReportReady{}).index();
    const std::vector<std::size_t> expected =
        c.moved ? std::vector<std::size_t>{link, report} : std::vector<std::size_t>{report};
    EXPECT_EQ(kinds, expected) << c.status;
    EXPECT_EQ(ready, c.followed) << c.status;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << c.status;
    }
  }
}

TEST_F(NotetakerTest, StopOnTheBarEndsTheNotetakersMeetingAndHoldsTheCall) {
  auto end = [this](std::string id) {
    auto [slot, answer] = make_reply<Status>();
    handle(RecorderCommand{RecorderCommand::EndNotetaker{std::move(id), std::move(slot)}});
    auto got = testing::run_task(
        rt_, [&]() -> asio::awaitable<std::optional<Status>> { co_return co_await answer.wait(); });
    return got ? *got : Status{fail("no answer")};
  };
  held_call_shows("nt-1");

  EXPECT_EQ(end("nt-2").error(), "Nothing to stop: your notetaker is not recording here.");
  server_->script("PATCH", "/v1/meeting-sessions/nt-1", Reply::json(500, "{}"));
  const auto refused = end("nt-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Your notetaker could not be stopped. ", 0), 0u);
  EXPECT_GT(refused.error().size(), std::string("Your notetaker could not be stopped. ").size());
  EXPECT_EQ(shown(), "nt-1");

  ASSERT_TRUE(end("nt-1"));
  EXPECT_EQ(server_->received("/v1/meeting-sessions/nt-1").back().method, "PATCH");
  EXPECT_EQ(r().ignored_notetaker_sessions, std::vector<std::string>{"nt-1"});
  ASSERT_TRUE(r().question);
  EXPECT_FALSE(r().question->answer);
  EXPECT_EQ(r().question->not_before, clock_.mono() + 20s);
  EXPECT_TRUE(r().held);
  const auto s = status();
  EXPECT_FALSE(s.notetaker);
  EXPECT_EQ(s.last_report_url, server_->origin() + "/history");
  EXPECT_EQ(s.notice, (RecorderNotice{RecorderNotice::Kind::Info,
                                      "Stopped. Your notetaker leaves the call, and the report is "
                                      "being written in Tessavon.",
                                      true}));

  // The service still naming the ended meeting shows nothing.
  clock_.advance(20s);
  notetaker_says(200, R"({"session_id":"nt-1"})");
  step();
  handle(next_answer());
  EXPECT_FALSE(status().notetaker);
}

TEST_F(NotetakerTest, TheCardsQuestionSendsOnlyAMeetingAndOnlyForItsGeneration) {
  CardQuestion question{server_->origin(), "token-1", "meet", "2026-03-01T09:30:00Z",
                        std::nullopt,      0,         4};
  auto ask = [&] {
    testing::run_task(rt_, [&] {
      return ask_notetaker_for_card(question, shared_->commands, rt_.blocking(), ctx_->api_options);
    });
  };
  ask();  // the stand-in knows no meeting
  EXPECT_FALSE(inbox_->try_receive());

  notetaker_says(200, R"({"session_id":"nt-3"})");
  ask();
  auto command = inbox_->try_receive();
  ASSERT_TRUE(command);
  const auto* resume = std::get_if<RecorderCommand::ResumeNotetakerAnswer>(&command->kind);
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->answer, "nt-3");
  EXPECT_EQ(resume->request, 4u);

  r().work_back.call_since = clock_.mono();
  r().work_back.serial = 4;
  auto again = *resume;
  again.generation = 1;  // the sign-in changed meanwhile
  handle(RecorderCommand{again});
  EXPECT_FALSE(r().work_back.session);
  handle(std::move(*command));
  EXPECT_EQ(r().work_back.session, "nt-3");
}

TEST_F(NotetakerTest, ASignInChangeDropsTheQuestionAndTheView) {
  held_call_shows("nt-1");
  r().work_back.serial = 3;
  handle(RecorderCommand{RecorderCommand::SignInChanged{}});
  EXPECT_FALSE(r().question);
  EXPECT_FALSE(status().notetaker);
  EXPECT_EQ(r().work_back.serial, 0u);
}

}  // namespace
}  // namespace tessavon
