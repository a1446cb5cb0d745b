#include "service/endpoints.hpp"

#include <gtest/gtest.h>

#include "support/no_proxies.hpp"
#include "support/service_peer.hpp"

namespace tessavon {
namespace {

using standin::Reply;
using testing::run_task;
using Kind = SummaryState::Kind;

TEST(ReadMe, Table) {
  auto me = read_me(R"({"email":"a@b.example","plan":"x"})");
  ASSERT_TRUE(api_ok(me));
  EXPECT_EQ(std::get<Me>(me).email, "a@b.example");
  EXPECT_FALSE(std::get<Me>(me).full_name);
  EXPECT_FALSE(std::get<Me>(me).transcription_language);

  auto nameless = read_me(R"({"full_name":null})");
  ASSERT_TRUE(api_ok(nameless));
  EXPECT_EQ(std::get<Me>(nameless).email, "");
  EXPECT_FALSE(std::get<Me>(nameless).full_name);

  auto full = read_me(R"({"email":"e","full_name":"F","transcription_language":"de"})");
  EXPECT_EQ(std::get<Me>(full).transcription_language, "de");

  for (const char* broken : {R"({"email":null})", R"({"email":"a","email":"b"})", R"(["a"])",
                             "not json", "", R"({"full_name":3})"}) {
    auto r = read_me(broken);
    ASSERT_FALSE(api_ok(r)) << broken;
    auto message = std::get<Unreachable>(std::get<ApiError>(r)).message;
    EXPECT_EQ(message.rfind("unexpected answer from /v1/users/me: ", 0), 0u) << message;
    EXPECT_EQ(api_error_text(std::get<ApiError>(r)),
              "Tessavon answered, but its answer could not be read: " + message);
  }
}

TEST(ReadEndVerdict, Table) {
  std::pair<const char*, EndVerdict> cases[] = {
      {"", EndVerdict::Kept},
      {"{}", EndVerdict::Kept},
      {R"({"not_kept":" too_short "})", EndVerdict::TooShort},
      {R"({"not_kept":"x"})", EndVerdict::NotKept},
      {R"({"not_kept":null})", EndVerdict::Kept},
      {R"({"not_kept":3})", EndVerdict::Kept},
      {R"({"not_kept":"  "})", EndVerdict::Kept},
  };
  for (auto [body, verdict] : cases) EXPECT_EQ(read_end_verdict(body), verdict) << body;
  EXPECT_EQ(verdict_name(EndVerdict::TooShort), "TooShort");
}

TEST(ReadSummaries, Table) {
  const std::string filled =
      R"("summaries":[{"summary_type":"full_summary","structured_data":{"purpose":"p"}}])";
  std::pair<std::string, SummaryState> cases[] = {
      {"[]", {Kind::Pending, ""}},
      {R"({"availability":{"state":"ready"}})", {Kind::Ready, ""}},
      {R"({"availability":{"state":"daily_cap"}})", {Kind::NoReport, "daily_cap"}},
      {R"({"availability":{"state":"later"},)" + filled + "}", {Kind::Pending, ""}},
      {"{" + filled + "}", {Kind::Ready, ""}},
      {R"({"summaries":[{"summary_type":"other","structured_data":{"purpose":"p"}}]})",
       {Kind::Pending, ""}},
      {R"({"summaries":[{"structured_data":{"purpose":"p"}}]})", {Kind::Ready, ""}},
      {R"({"summaries":[3,{"structured_data":{"purpose":" ","takeaways":[]}}]})",
       {Kind::Pending, ""}},
      {R"({"summaries":[{"structured_data":{"detailed_sections":{"a":1}}}]})", {Kind::Ready, ""}},
  };
  for (const auto& [body, state] : cases) EXPECT_EQ(read_summaries(body), state) << body;
}

TEST(ReadNotetaker, TableAndTimes) {
  EXPECT_FALSE(api_ok(read_notetaker("[]")));
  EXPECT_EQ(std::get<Unreachable>(std::get<ApiError>(read_notetaker("[]"))).message,
            "unexpected answer from /v1/live/notetaker");
  EXPECT_EQ(api_error_text(std::get<ApiError>(read_notetaker("[]"))),
            "Tessavon answered, but its answer could not be read: unexpected answer from "
            "/v1/live/notetaker");
  auto none = read_notetaker(R"({"session_id":"a_b","title":"T"})");
  ASSERT_TRUE(api_ok(none));
  EXPECT_FALSE(std::get<0>(none));

  std::string title;
  for (int i = 0; i < 125; ++i) title += "a\xC3\xA9";  // 250 characters, 375 bytes
  auto found =
      read_notetaker(R"({"session_id":" s-1 ","since":"2026-03-01T10:30:00+01:00","title":"  )" +
                     title + R"( "})");
  ASSERT_TRUE(api_ok(found));
  const auto& session = *std::get<0>(found);
  EXPECT_EQ(session.session_id, "s-1");
  EXPECT_EQ(session.since, 1'772'357'400'000);     // 09:30 UTC
  EXPECT_EQ(session.title, title.substr(0, 300));  // 200 characters

  std::pair<const char*, std::optional<std::int64_t>> times[] = {
      {"2026-03-01T09:30:00", 1'772'357'400'000},
      {"2026-03-01T09:30:00Z", 1'772'357'400'000},
      {"2026-03-01t09:30:00.1239z", 1'772'357'400'123},
      {"2026-03-01T09:30:00-00:30", 1'772'359'200'000},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-03-01 09:30:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-03-01T09:30:00+0100", std::nullopt},
  };
  for (auto [text, ms] : times) EXPECT_EQ(parse_since(text), ms) << text;
}

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_ca();
    server = testing::https_standin();
    ApiOptions options;
    options.proxies = std::make_shared<testing::NoProxies>();
    api.emplace(make_api(rt.blocking(), server->origin(), "tok-e1", options));
  }
  Runtime rt;
  std::unique_ptr<standin::Server> server;
  std::optional<Api> api;
};

TEST_F(EndpointsTest, RequestsHaveTheServicesShape) {
  server->script("PATCH", "/v1/meeting-sessions/s-1", Reply::json(200, R"({"not_kept":"x"})"));
  auto verdict = run_task(rt, [&]() -> asio::awaitable<ApiResult<EndVerdict>> {
    co_return co_await end_meeting(*api, "s-1");
  });
  EXPECT_EQ(std::get<EndVerdict>(verdict), EndVerdict::NotKept);
  auto ended = server->received("/v1/meeting-sessions/s-1").at(0);
  EXPECT_EQ(ended.method, "PATCH");
  EXPECT_EQ(ended.body, R"({"status":"completed"})");
  EXPECT_EQ(ended.headers["content-type"], "application/json");

  auto me =
      run_task(rt, [&]() -> asio::awaitable<ApiResult<Me>> { co_return co_await fetch_me(*api); });
  EXPECT_EQ(std::get<Me>(me).email, "newcomer@tessavon.example");

  auto summary = run_task(rt, [&]() -> asio::awaitable<ApiResult<SummaryState>> {
    co_return co_await fetch_summaries(*api, "s-1");
  });
  EXPECT_EQ(std::get<SummaryState>(summary).kind, Kind::Ready);
  EXPECT_EQ(server->received("/v1/meeting-sessions/s-1/summaries").at(0).target,
            "/v1/meeting-sessions/s-1/summaries?summary_type=full_summary");

  auto notetaker =
      run_task(rt, [&]() -> asio::awaitable<ApiResult<std::optional<NotetakerSession>>> {
        co_return co_await fetch_notetaker(*api, "meet", "2026-03-01T09:30:00+01:00", "abc def");
      });
  EXPECT_TRUE(api_ok(notetaker));
  EXPECT_EQ(
      server->received("/v1/live/notetaker").at(0).target,
      "/v1/live/"
      "notetaker?app=meet&call_started_at=2026-03-01T09%3A30%3A00%2B01%3A00&meet_code=abc+def");
}

TEST_F(EndpointsTest, IdsThatAreNotPlainNeverReachTheService) {
  for (const char* id : {"../x", "a/b", "%2e", "", "a_b", " s-1"}) {
    auto verdict = run_task(rt, [&]() -> asio::awaitable<ApiResult<EndVerdict>> {
      co_return co_await end_meeting(*api, id);
    });
    EXPECT_FALSE(api_ok(verdict)) << id;
    auto summary = run_task(rt, [&]() -> asio::awaitable<ApiResult<SummaryState>> {
      co_return co_await fetch_summaries(*api, id);
    });
    EXPECT_FALSE(api_ok(summary)) << id;
    EXPECT_FALSE(meeting_session_path(id, "/chunks").ok()) << id;
  }
  EXPECT_TRUE(server->received().empty());
  EXPECT_EQ(meeting_session_path("s-1", "/chunks").value(), "/v1/meeting-sessions/s-1/chunks");
}

}  // namespace
}  // namespace tessavon
