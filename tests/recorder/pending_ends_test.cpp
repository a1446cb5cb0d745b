// The retries of meeting ends against the stand-in service, with a clock the
// test steps.
#include "recorder/pending_ends.hpp"

#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.hpp"
#include "service/endpoints.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/service_peer.hpp"
#include "support/signed_in_shared.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;

constexpr const char* kEndPath = "/v1/meeting-sessions/s-1";

class PendingEndsTest : public ::testing::Test {
 protected:
  PendingEndsTest() {
    Settings settings;
    settings.app_origin = server_->origin();
    shared_ = testing::signed_in_shared(dir_.path(), rt_.executor(), settings, inbox_);
    ctx_.shared = shared_.get();
    ctx_.blocking = &rt_.blocking();
    ctx_.clock = &clock_;
    ctx_.api_options.timeout = 5s;
    ctx_.api_options.retry_waits = {1ms, 1ms, 1ms, 1ms};
  }
  ~PendingEndsTest() override { rt_.stop(); }

  std::string origin() const { return current_origin(*shared_); }
  void add(const std::string& id, const std::string& origin, std::int64_t age_ms = 60'000) {
    PendingEnd end{id, origin, clock_.wall_ms() - age_ms};
    save_local_state(*shared_, [&](LocalState& s) { push_pending_end(s.pending_ends, end); });
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> ids;
    for (const auto& end : local_state_snapshot(*shared_).pending_ends)
      ids.push_back(end.session_id);
    return ids;
  }
  std::vector<std::string> saved() const {
    std::vector<std::string> ids;
    for (const auto& end : read_local_state(dir_ / kStateFile).pending_ends) {
      ids.push_back(end.session_id);
    }
    return ids;
  }
  void pass() {
    testing::run_task(rt_, [this]() -> asio::awaitable<bool> {
      co_await retry_pending_ends_once(ctx_);
      co_return true;
    });
  }
  // The verdicts the recorder was sent.
  std::vector<EndVerdict> told() {
    std::vector<EndVerdict> verdicts;
    while (auto command = inbox_->try_receive()) {
      verdicts.push_back(std::get<RecorderCommand::MeetingEnded>(command->kind).verdict);
    }
    return verdicts;
  }

  Runtime rt_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<standin::Server> server_ = testing::http_standin();
  std::shared_ptr<AppState> shared_;
  std::optional<CommandReceiver> inbox_;
  PendingEndsContext ctx_;
};

TEST_F(PendingEndsTest, EachAnswerDecidesWhetherTheEntryStays) {
  struct Row {
    unsigned status;
    std::string body;
    bool stays;
    std::optional<EndVerdict> told;
    std::string line;  // logged, when not empty
  };
  const Row rows[] = {
      {200, "{}", false, EndVerdict::Kept, "meeting s-1 marked ended on a later try (Kept)"},
      {200, R"({"not_kept":"too_short"})", false, EndVerdict::TooShort,
       "meeting s-1 marked ended on a later try (TooShort)"},
      {404, R"({"detail":"Not Found"})", false, std::nullopt,
       "meeting s-1 was not ended on a later try (404: Not Found); no more tries"},
      {403, R"({"detail":"Not yours"})", false, std::nullopt, "(403: Not yours); no more tries"},
      {401, R"({"detail":"expired"})", true, std::nullopt, ""},
      // "Not now" is not "never": the meeting would otherwise stay open.
      {503, R"({"detail":"maintenance"})", true, std::nullopt, ""},
      {500, "", true, std::nullopt, ""},
      {429, "", true, std::nullopt, ""},
      {408, "", true, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    testing::LogCapture log;
    save_local_state(*shared_, [](LocalState& s) { s.pending_ends.clear(); });
    add("s-1", origin());
    const auto asked = server_->received(kEndPath).size();
    server_->script("PATCH", kEndPath, Reply::json(row.status, row.body));
    pass();

    const auto received = server_->received(kEndPath);
    ASSERT_EQ(received.size(), asked + 1);
    EXPECT_EQ(received.back().method, "PATCH");
    EXPECT_EQ(received.back().headers.at("authorization"), "Bearer token-1");
    EXPECT_EQ(received.back().body, R"({"status":"completed"})");
    const auto expected = row.stays ? std::vector<std::string>{"s-1"} : std::vector<std::string>{};
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(saved(), expected);
    const auto verdicts = told();
    EXPECT_EQ(verdicts, row.told ? std::vector<EndVerdict>{*row.told} : std::vector<EndVerdict>{});
    if (!row.line.empty()) {
      EXPECT_TRUE(log.contains(row.line));
    }
    if (row.stays) {
      EXPECT_FALSE(log.contains("marked ended") || log.contains("no more tries"));
    }
  }
}

TEST_F(PendingEndsTest, EntriesOf48HoursGoWithoutARequest) {
  add("s-old", origin(), kPendingEndLifeMs);
  add("s-1", origin(), kPendingEndLifeMs - 1);
  server_->always("PATCH", kEndPath, Reply::json(503, "{}"));
  pass();
  EXPECT_EQ(listed(), std::vector<std::string>{"s-1"});
  EXPECT_EQ(saved(), std::vector<std::string>{"s-1"});
  EXPECT_TRUE(server_->received("/v1/meeting-sessions/s-old").empty());
  EXPECT_EQ(server_->received(kEndPath).size(), 1u);

  // Without a token the entries stay, unasked, until they are old.
  shared_->token.set_token(std::nullopt);
  pass();
  EXPECT_EQ(server_->received(kEndPath).size(), 1u);
  EXPECT_EQ(listed(), std::vector<std::string>{"s-1"});
  clock_.advance(1ms);
  pass();
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(saved().empty());
}

TEST_F(PendingEndsTest, AnEntryOfAnotherServiceIsNeverSentTheToken) {
  auto other = testing::http_standin();
  add("s-elsewhere", other->origin());
  add("s-1", origin());
  pass();
  EXPECT_TRUE(other->received().empty());
  EXPECT_EQ(server_->received(kEndPath).size(), 1u);
  EXPECT_EQ(listed(), std::vector<std::string>{"s-elsewhere"});
  EXPECT_EQ(told(), std::vector<EndVerdict>{EndVerdict::Kept});
}

TEST_F(PendingEndsTest, AnEntryWithABrokenSessionIdIsDroppedUnasked) {
  testing::LogCapture log;
  add("s-1/../../users/me", origin());
  add("s-1", origin());
  pass();
  EXPECT_EQ(server_->received().size(), 1u);
  EXPECT_EQ(server_->received(kEndPath).size(), 1u);
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(log.contains("a pending meeting end without a valid session id was dropped"));
}

// The task: a pass at once, then one per period; a late wake-up is followed
// by one pass, not by a burst of the ticks it missed.
TEST_F(PendingEndsTest, ThePassesFollowThePeriodWithoutCatchingUp) {
  server_->always("PATCH", kEndPath, Reply::json(503, "{}"));
  add("s-1", origin());
  struct Pause {
    std::chrono::milliseconds asked;
    std::size_t requests_before;
  };
  // How long each wake-up really comes after the pause began.
  const std::chrono::milliseconds slept[] = {30s, 100s, 40s, 20s, 30s};
  std::mutex lock;
  std::vector<Pause> pauses;
  std::promise<void> done;
  ctx_.period = 30s;
  ctx_.wait = [&](std::chrono::milliseconds asked) -> asio::awaitable<void> {
    std::size_t index;
    {
      std::lock_guard guard(lock);
      index = pauses.size();
      pauses.push_back({asked, server_->received(kEndPath).size()});
    }
    if (index < std::size(slept)) {
      clock_.advance(slept[index]);
      co_return;
    }
    done.set_value();
    asio::steady_timer never(co_await asio::this_coro::executor, 24h);
    co_await never.async_wait(asio::use_awaitable);
  };
  TaskHandle task =
      spawn_task(rt_.executor(), "pending ends", [this] { return retry_pending_ends(ctx_); });
  done.get_future().wait();
  task.abort();
  testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
    co_await task.join();
    co_return true;
  });

  ASSERT_EQ(pauses.size(), std::size(slept) + 1);
  const std::chrono::milliseconds asked[] = {30s, 30s, 30s, 20s, 30s, 30s};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pauses[i].asked, asked[i]);
    EXPECT_EQ(pauses[i].requests_before, i + 1) << "one pass before each pause";
  }
  EXPECT_EQ(listed(), std::vector<std::string>{"s-1"});
}

}  // namespace
}  // namespace tessavon
