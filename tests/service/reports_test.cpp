#include "service/reports.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ReportWatchDelay, GrowsTwentyFifteenFifteenThirtyThirtyThenSixty) {
  const seconds expected[] = {seconds(20), seconds(15), seconds(15), seconds(30),
                              seconds(30), seconds(60), seconds(60), seconds(60)};
  for (std::uint32_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(report_watch_delay(n), expected[n]) << n;
  }
  for (std::uint32_t n : {63u, 64u, 65u, 66u, 70u, 1'000u, 0xFFFF'FFFFu}) {
    EXPECT_EQ(report_watch_delay(n), seconds(60)) << n;
  }
  // The checks of a watch started as ended land 20, 35 and 50 s after its start.
  EXPECT_EQ(report_watch_delay(0) + report_watch_delay(1) + report_watch_delay(2), seconds(50));
}

TEST(ReportWatchDelay, ScalesWithInjectedTimingsAndSaturates) {
  ReportWatchTimings scaled{milliseconds(20), milliseconds(15),    milliseconds(60),
                            milliseconds(60), milliseconds(3'600), milliseconds(21'600)};
  EXPECT_EQ(report_watch_delay(0, scaled), milliseconds(20));
  EXPECT_EQ(report_watch_delay(3, scaled), milliseconds(30));
  EXPECT_EQ(report_watch_delay(90, scaled), milliseconds(60));

  ReportWatchTimings huge;
  huge.growing_base = milliseconds(std::chrono::milliseconds::max());
  huge.growing_cap = milliseconds(std::chrono::milliseconds::max());
  EXPECT_EQ(report_watch_delay(70, huge), milliseconds(std::chrono::milliseconds::max()));
}

TEST(ReportCheck, RefusesOnlyClientErrorsButTimeOutsAndThrottling) {
  struct Case {
    std::uint16_t status;
    bool refused;
  };
  Reply dropped;
  dropped.mode = Reply::Mode::Drop;
  Case cases[] = {{400, true},  {401, true}, {403, true},  {404, true},  {408, false}, {410, true},
                  {429, false}, {499, true}, {500, false}, {503, false}, {302, false}};
  for (const auto& c : cases) EXPECT_EQ(is_refusal(c.status), c.refused) << c.status;
}

TEST(ReportCheck, MeetingEndsOnlyWhenCompletedOrArchived) {
  EXPECT_TRUE(meeting_has_ended(R"({"id":"a","status":"completed"})"));
  EXPECT_TRUE(meeting_has_ended(R"({"status":"archived"})"));
  for (const char* not_ended : {R"({"status":"recording"})", R"({"status":"Completed"})",
                                R"({"status":null})", R"(["completed"])", "", "completed"}) {
    EXPECT_FALSE(meeting_has_ended(not_ended)) << not_ended;
  }
}

class DirectProxies final : public platform::ProxyResolver {
 public:
  Result<std::vector<std::string>> lookup(const std::string&) override {
    return std::vector<std::string>{"direct://"};
  }
};

const std::string kSummaries = "/v1/meeting-sessions/s-1/summaries";
const std::string kSession = "/v1/meeting-sessions/s-1";
const std::string kPending = R"({"availability":{"state":"processing"},"summaries":[]})";

// A signed-in application whose service is the stand-in, with the
// recorder's command channel and sign-in generation held by the test.
class ReportWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_ca();
    server = testing::https_standin();
    shared = AppState::load(dir.path(), dir.path() / "models", rt.executor());
    (void)change_settings(*shared, [&](Settings& s) { s.app_origin = server->origin(); });
    shared->token.set_token("tok-r");
    auto [sender, receiver] = make_command_channel(rt.executor());
    shared->commands = std::move(sender);
    inbox.emplace(std::move(receiver));
    checks_at.clear();
  }

  // The product's timings and timers.
  ReportWatchContext context() {
    ReportWatchContext ctx(portal_origin(server->origin()), shared->origin.subscribe(),
                           shared->token, shared->commands, rt.blocking(), generation->subscribe(),
                           generation->borrow());
    ctx.api_options.proxies = std::make_shared<DirectProxies>();
    ctx.api_options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    return ctx;
  }

  // The product's timings on a fake clock: each pause moves the clock and
  // notes when it ended (the moment of the check after it).
  ReportWatchContext stepped() {
    auto ctx = context();
    ctx.clock = &clock;
    ctx.wait = [this](milliseconds d) { return step(d); };
    return ctx;
  }

  asio::awaitable<void> step(milliseconds d) {
    clock.advance(d);
    checks_at.push_back(std::chrono::duration_cast<seconds>(clock.mono() - start));
    co_return;
  }

  std::future<void> start_watch(std::string id, ReportWatchContext ctx, bool ended) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::co_spawn(rt.executor(), watch_report(std::move(id), std::move(ctx), ended),
                   [done](std::exception_ptr e) {
                     if (e) {
                       done->set_exception(e);
                     } else {
                       done->set_value();
                     }
                   });
    return future;
  }

  void watch(std::string id, ReportWatchContext ctx, bool ended) {
    auto done = start_watch(std::move(id), std::move(ctx), ended);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    done.get();
  }

  // The session ids of the ReportReady commands queued so far, with their generations.
  std::vector<std::pair<std::string, std::uint64_t>> reports_ready() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    while (auto command = inbox->try_receive()) {
      const auto* ready = std::get_if<RecorderCommand::ReportReady>(&command->kind);
      EXPECT_NE(ready, nullptr) << "another command: " << command->kind.index();
      if (ready) out.emplace_back(ready->session_id, ready->generation);
    }
    return out;
  }

  std::string stopped(const std::string& reason) const {
    return "the report watch for session s-1 stopped: " + reason;
  }

  testing::TempDir dir;
  Runtime rt;
  std::unique_ptr<standin::Server> server;
  std::shared_ptr<AppState> shared;
  std::optional<CommandReceiver> inbox;
  std::optional<WatchSender<std::uint64_t>> generation{std::in_place, 7};
  testing::FakeClock clock;
  const std::chrono::steady_clock::time_point start = clock.mono();
  std::vector<seconds> checks_at;
};

TEST_F(ReportWatchTest, StartedEndedTheReportIsReadyAtTheThirdCheck) {
  testing::LogCapture log;
  server->script("GET", kSummaries, Reply::json(200, kPending));
  server->script("GET", kSummaries, Reply::json(200, kPending));
  watch("s-1", stepped(), true);

  EXPECT_EQ(checks_at, (std::vector<seconds>{20s, 35s, 50s}));
  EXPECT_EQ(server->received(kSummaries).size(), 3u);
  EXPECT_EQ(server->received().size(), 3u);
  EXPECT_EQ(server->received(kSummaries).at(0).headers["authorization"], "Bearer tok-r");
  EXPECT_EQ(reports_ready(), (std::vector<std::pair<std::string, std::uint64_t>>{{"s-1", 7}}));
  EXPECT_TRUE(log.contains("the report of session s-1 is ready"));
}

TEST_F(ReportWatchTest, StartedNotEndedTheHourCountsFromTheCheckThatSawTheEnd) {
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    server->script("GET", kSession, Reply::json(200, R"({"status":"recording"})"));
  }
  server->always("GET", kSummaries, Reply::json(200, kPending));
  watch("s-1", stepped(), false);

  // Four status checks a minute apart, the end seen at 240 s; then the
  // summaries 20, 15, 15, 30, 30 and every 60 s after it.
  ASSERT_GE(checks_at.size(), 10u);
  EXPECT_EQ(std::vector<seconds>(checks_at.begin(), checks_at.begin() + 10),
            (std::vector<seconds>{60s, 120s, 180s, 240s, 260s, 275s, 290s, 320s, 350s, 410s}));
  EXPECT_EQ(server->received(kSession).size(), 4u);
  // The last check is the first one an hour or more after the end:
  // 240 + 110 + 59 x 60 = 3,890 s from the start.
  EXPECT_EQ(checks_at.back(), 3'890s);
  EXPECT_EQ(server->received(kSummaries).size(), checks_at.size() - 4);
  EXPECT_TRUE(log.contains(stopped("no report an hour after the end")));
  EXPECT_TRUE(reports_ready().empty());
}

TEST_F(ReportWatchTest, TheMeetingThatNeverEndsIsGivenUpAfterSixHours) {
  testing::LogCapture log;
  server->always("GET", kSession, Reply::json(200, R"({"status":"recording"})"));
  auto ctx = stepped();
  ctx.timings.status_wait = 1h;
  watch("s-1", std::move(ctx), false);
  EXPECT_EQ(checks_at.size(), 6u);
  EXPECT_EQ(checks_at.back(), 21'600s);
  EXPECT_TRUE(log.contains(stopped("the meeting had not ended after six hours")));
  EXPECT_TRUE(server->received(kSummaries).empty());
}

TEST_F(ReportWatchTest, RefusalsStopAndEverythingElseIsTransient) {
  struct Case {
    const char* name;
    bool ended;
    Reply first;
    const char* stop;  // nullptr: transient, the next check finds the report
  };
  Reply dropped;
  dropped.mode = Reply::Mode::Drop;
  Case cases[] = {
      {"404", true, Reply::json(404, R"({"detail":"Not Found"})"), "the server refused (404)"},
      {"401", true, Reply::json(401, R"({"detail":"expired"})"), "the server refused (401)"},
      {"404 of the session", false, Reply::json(404, "{}"), "the server refused (404)"},
      {"408", true, Reply::json(408, "{}"), nullptr},
      {"429", true, Reply::json(429, "{}"), nullptr},
      {"503", true, Reply::json(503, "{}"), nullptr},
      {"503 of the session", false, Reply::json(503, "{}"), nullptr},
      {"unreachable", true, dropped, nullptr},
      {"no_minutes", true, Reply::json(200, R"({"availability":{"state":"no_minutes"}})"),
       "no report is coming (no_minutes)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testing::LogCapture log;
    server->script("GET", c.ended ? kSummaries : kSession, c.first);
    watch("s-1", stepped(), c.ended);
    if (c.stop) {
      EXPECT_EQ(server->received().size(), 1u);
      EXPECT_TRUE(log.contains(stopped(c.stop)));
      EXPECT_TRUE(reports_ready().empty());
    } else {
      // Transient: the watch goes on (a not-ended meeting then sees the end).
      EXPECT_EQ(server->received().size(), c.ended ? 2u : 3u);
      EXPECT_EQ(reports_ready().size(), 1u);
    }
  }
}

TEST_F(ReportWatchTest, ASignInChangeDuringAPauseEndsTheWatchAtOnce) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "raised");
    SetUp();
    generation.emplace(7);
    testing::LogCapture log;
    // The product's 20 s timer, noted when it starts.
    std::promise<void> pausing;
    auto ctx = context();
    ctx.wait = [&pausing](milliseconds d) -> asio::awaitable<void> {
      pausing.set_value();
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto done = start_watch("s-1", std::move(ctx), true);
    pausing.get_future().wait();
    if (close) {
      generation.reset();
    } else {
      generation->send(8);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(log.contains(stopped("the sign-in or the address changed")));
    EXPECT_TRUE(server->received().empty());
    EXPECT_TRUE(reports_ready().empty());
  }
}

TEST_F(ReportWatchTest, NoTokenOrAnotherOriginIsSignedOut) {
  for (bool remove_token : {true, false}) {
    SCOPED_TRACE(remove_token ? "token removed" : "origin changed");
    SetUp();
    testing::LogCapture log;
    auto ctx = stepped();
    if (remove_token) {
      shared->token.set_token(std::nullopt);
    } else {
      (void)change_settings(*shared,
                            [](Settings& s) { s.app_origin = "https://elsewhere.example"; });
    }
    watch("s-1", std::move(ctx), true);
    EXPECT_TRUE(log.contains(stopped("signed out")));
    EXPECT_EQ(checks_at.size(), 1u);
    EXPECT_TRUE(server->received().empty());
    EXPECT_TRUE(reports_ready().empty());
  }
}

TEST_F(ReportWatchTest, ASignInChangeAbandonsTheCheckInFlight) {
  testing::LogCapture log;
  auto ready = Reply::json(200, R"({"availability":{"state":"ready"}})");
  ready.delay = 30s;
  server->script("GET", kSummaries, ready);
  auto done = start_watch("s-1", stepped(), true);
  ASSERT_TRUE(testing::eventually([&] { return !server->received(kSummaries).empty(); }, 30s,
                                  "the check in flight"));
  generation->send(8);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(log.contains(stopped("the sign-in or the address changed")));
  EXPECT_FALSE(log.contains("is ready"));
  EXPECT_TRUE(reports_ready().empty());
}

TEST_F(ReportWatchTest, AnIdThatIsNotPlainIsNotWatched) {
  testing::LogCapture log;
  watch("s_1", stepped(), true);
  EXPECT_TRUE(checks_at.empty());
  EXPECT_TRUE(server->received().empty());
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tessavon_desktop_lib::reports: warning: not a meeting id; its report is "
                      "not watched"),
            lines.end());
}

// The watch's own timer, with short timings: each check comes no sooner than
// its wait allows (the schedule itself is checked on the stepped clock).
TEST_F(ReportWatchTest, OnTheRealTimerEachCheckWaitsItsPause) {
  server->script("GET", kSummaries, Reply::json(200, kPending));
  server->script("GET", kSummaries, Reply::json(200, kPending));
  auto ctx = context();
  ctx.timings.first_wait = 200ms;
  ctx.timings.growing_base = 150ms;
  const auto began = std::chrono::steady_clock::now();
  watch("s-1", std::move(ctx), true);
  const auto took = std::chrono::steady_clock::now() - began;

  EXPECT_EQ(server->received(kSummaries).size(), 3u);
  EXPECT_GE(took, 500ms);  // 200 + 150 + 150
  EXPECT_EQ(reports_ready(), (std::vector<std::pair<std::string, std::uint64_t>>{{"s-1", 7}}));
}

}  // namespace
}  // namespace tessavon
