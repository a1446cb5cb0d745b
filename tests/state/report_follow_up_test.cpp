// The card's report follow-up against the stand-in service, with a stepped
// clock whose waits take no time.
#include "state/report_follow_up.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "state/app_state.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standin::Reply;
using State = CallFollowUp::State;

constexpr const char* kSummaries = "/v1/meeting-sessions/s-1/summaries";
constexpr const char* kWriting = R"({"availability":{"state":"processing"}})";
constexpr const char* kReady = R"({"availability":{"state":"ready"}})";

TEST(FollowUpItemsTest, TextsAreTrimmedAndCutAfter200Characters) {
  const json long_text = std::string(" ") + std::string(201, 'a') + " ";
  EXPECT_EQ(clean_item_text(&long_text), std::string(200, 'a') + "\u2026");
  const json exact = std::string(199, 'b') + "\u00e9";  // 200 characters, 201 bytes
  EXPECT_EQ(clean_item_text(&exact), exact.get<std::string>());
  const json blanks = "  \t ";
  EXPECT_FALSE(clean_item_text(&blanks));
  const json number = 5;
  EXPECT_FALSE(clean_item_text(&number));
  EXPECT_FALSE(clean_item_text(nullptr));
}

TEST(FollowUpItemsTest, OnlyAWholeLineNumberOfZeroOrMoreLinksIntoTheTranscript) {
  const std::string page = "/post-meeting/s-1";
  const std::pair<json, std::string> cases[] = {
      {42, page + "?tab=transcript&line=42"},
      {0, page + "?tab=transcript&line=0"},
      {-1, page},
      {4.5, page},
      {"7", page},
      {7.0, page + "?tab=transcript&line=7"},
  };
  for (const auto& [line, link] : cases) EXPECT_EQ(item_link(page, &line), link) << line;
  EXPECT_EQ(item_link(page, nullptr), page);
}

TEST(FollowUpItemsTest, TasksAndRelayItemsNeedTheirFields) {
  const std::string page = "/post-meeting/s-1";
  EXPECT_FALSE(task_follow_up_item("s-1", page, json::parse(R"({"status":"todo","text":"  "})")));
  EXPECT_FALSE(task_follow_up_item("s-1", page, json::parse(R"({"status":"done","text":"x"})")));
  const auto task = task_follow_up_item(
      "s-1", page,
      json::parse(R"({"status":"in_progress","text":" Ship it ","source_sequence":3})"));
  ASSERT_TRUE(task);
  EXPECT_EQ(*task, (FollowUpItem{"task", "In progress", "Ship it", std::nullopt, std::nullopt,
                                 page + "?tab=transcript&line=3"}));
  const auto relay = relay_follow_up_item("s-1", page, json::parse(R"({"status":"open",
      "kind":"change","title":"Budget review","detail":"Thursday","source":
      {"session_id":"s-1","quote":"Let's move it","sequence":42}})"));
  ASSERT_TRUE(relay);
  EXPECT_EQ(*relay, (FollowUpItem{"change", "Coming meeting", "Budget review", "Thursday",
                                  "Let's move it", page + "?tab=transcript&line=42"}));
  EXPECT_FALSE(relay_follow_up_item("s-1", page, json::parse(R"({"status":"open","kind":"change",
      "title":"x","source":{"session_id":"s-2"}})")));
  EXPECT_FALSE(relay_follow_up_item("s-1", page, json::parse(R"({"status":"done","kind":"answer",
      "title":"x","source":{"session_id":"s-1"}})")));
}

class FollowUpTest : public ::testing::Test {
 protected:
  FollowUpTest()
      : shared_(dir_.path(), dir_.path() / "models", rt_.executor(), Settings{}, LocalState{},
                std::nullopt) {
    ResumeCard card;
    card.serial = serial_;
    card.call = CallFollowUp{State::Preparing, "/post-meeting/s-1", {}, 0, false, {}};
    place_resume_card(shared_, card);
  }
  ~FollowUpTest() override { rt_.stop(); }

  // Follows the report to its end; each wait steps the clock and notes the card's state.
  void follow() {
    FollowUpOptions options;
    options.blocking = &rt_.blocking();
    options.api.timeout = 5s;
    options.api.retry_waits = {1ms, 1ms, 1ms, 1ms};
    options.clock = &clock_;
    options.wait = [this](std::chrono::seconds by) -> asio::awaitable<void> {
      waits_.push_back(by);
      if (auto card = shared_.resume_card.get()) seen_.push_back(card->call.state);
      clock_.advance(by);
      co_return;
    };
    testing::run_task(rt_, [&] {
      return follow_call_report(shared_, "s-1", server_->origin(), "token-1", serial_, options);
    });
  }

  CallFollowUp call() const {
    auto card = shared_.resume_card.get();
    return card ? card->call : CallFollowUp{};
  }

  static std::string task(const char* status, const char* text, int line) {
    return json{
        {"session_id", "s-1"}, {"status", status}, {"text", text}, {"source_sequence", line}}
        .dump();
  }
  static std::string relay(const char* kind, const char* title) {
    return json{{"status", "open"},
                {"kind", kind},
                {"title", title},
                {"source", {{"session_id", "s-1"}, {"quote", "said"}}}}
        .dump();
  }

  Runtime rt_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<standin::Server> server_ = testing::http_standin();
  AppState shared_;
  std::uint64_t serial_ = next_card_serial();
  std::vector<std::chrono::seconds> waits_;
  std::vector<State> seen_;
};

TEST_F(FollowUpTest, PreparingThenReadyWithFiveItemsShownAndTheRestCounted) {
  server_->script("GET", kSummaries, Reply::json(200, kWriting));
  server_->script("GET", kSummaries, Reply::json(200, kReady));
  server_->script(
      "GET", "/v1/tasks",
      Reply::json(
          200, R"({"unreadable_meetings":0,"tasks":[)" + task("todo", "Send the notes", 42) + "," +
                   task("suggested", "Book a room", -1) + "," + task("open", "Ask legal", 4) +
                   R"(,{"session_id":"s-9",)"
                   R"("status":"todo","text":"not this call"}]})"));
  server_->script("GET", "/v1/meeting-relay",
                  Reply::json(200, R"({"items":[)" + relay("change", "Planning moved") + "," +
                                       relay("answer", "Budget?") + "," + relay("change", "Retro") +
                                       "," + relay("answer", "Owner?") + "]}"));
  testing::LogCapture log;
  follow();
  EXPECT_EQ(seen_, std::vector<State>{State::Preparing});
  EXPECT_EQ(waits_, std::vector<std::chrono::seconds>{15s});
  const auto c = call();
  EXPECT_EQ(c.state, State::Ready);
  ASSERT_EQ(c.items.size(), 5u);
  EXPECT_EQ(c.more, 2u);
  EXPECT_FALSE(c.partial);
  EXPECT_EQ(c.items[0].link, "/post-meeting/s-1?tab=transcript&line=42");
  EXPECT_EQ(c.items[1].link, "/post-meeting/s-1");
  EXPECT_EQ(c.items[3].label, "Coming meeting");
  EXPECT_EQ(c.items[4].label, "Earlier question");
  EXPECT_TRUE(log.contains("resume: the call's report: read"));
  const auto asked = server_->received("/v1/tasks");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v1/tasks?sync=true&session_id=s-1");
}

TEST_F(FollowUpTest, AnUnreadableSourceIsPartialAndBothAreFailed) {
  server_->script("GET", "/v1/tasks", Reply::json(200, R"({"unreadable_meetings":1,"tasks":[]})"));
  follow();
  EXPECT_EQ(call().state, State::Ready);
  EXPECT_TRUE(call().partial);

  place_resume_card(shared_, ResumeCard{std::nullopt, {}, {}, {}, serial_});
  server_->always("GET", "/v1/tasks", Reply::json(500, "{}"));
  server_->always("GET", "/v1/meeting-relay", Reply::json(200, "[]"));
  follow();
  EXPECT_EQ(call().state, State::Failed);
  EXPECT_EQ(call().link, "/post-meeting/s-1");
}

TEST_F(FollowUpTest, NoReportSaysWhy) {
  server_->script("GET", kSummaries,
                  Reply::json(200, R"({"availability":{"state":"insufficient_speech"}})"));
  follow();
  EXPECT_EQ(call().state, State::NoReport);
  EXPECT_EQ(call().reason, "Too little was said for a report.");
}

TEST_F(FollowUpTest, AReportStillWrittenAfter1800SecondsIsNoLongerFollowed) {
  server_->always("GET", kSummaries, Reply::json(200, kWriting));
  testing::LogCapture log;
  follow();
  EXPECT_EQ(call().state, State::Preparing);
  EXPECT_EQ(waits_.size(), 120u);  // checks at 0, 15, ..., 1800 s
  EXPECT_TRUE(log.contains("resume: the call's report is taking long; no longer followed"));
}

TEST_F(FollowUpTest, TheCardGoneEndsTheTaskWithoutTouchingAnother) {
  server_->always("GET", kSummaries, Reply::json(200, kWriting));
  testing::LogCapture log;
  FollowUpOptions options;
  options.blocking = &rt_.blocking();
  options.api.timeout = 5s;
  options.clock = &clock_;
  ResumeCard newer;
  newer.serial = next_card_serial();
  options.wait = [&](std::chrono::seconds) -> asio::awaitable<void> {
    place_resume_card(shared_, newer);  // the card was replaced meanwhile
    co_return;
  };
  testing::run_task(rt_, [&] {
    return follow_call_report(shared_, "s-1", server_->origin(), "token-1", serial_, options);
  });
  EXPECT_EQ(call().state, State::NotRecorded);
  EXPECT_TRUE(log.contains("resume: the card went; its call's report is no longer followed"));
}

}  // namespace
}  // namespace tessavon
