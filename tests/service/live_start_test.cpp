#include "service/live_start.hpp"

#include <gtest/gtest.h>

#include "support/service_peer.hpp"

namespace tessavon {
namespace {

TEST(LiveStartBody, APressByHandWithoutACallIsWrittenCompactlyInOrder) {
  LiveStartRequest request;
  request.title = "Live desktop call";
  request.call_started_at = "2026-03-01T09:30:00Z";
  request.manual = true;
  EXPECT_EQ(live_start_body(request),
            R"({"title":"Live desktop call","disclosed":true,"app":null,"meet_code":null,)"
            R"("call_started_at":"2026-03-01T09:30:00Z","continues":null,"manual":true,)"
            R"("force":false})");
  request.title = "Bad \xff title";  // never invalid JSON
  EXPECT_NE(live_start_body(request).find("Bad \xEF\xBF\xBD title"), std::string::npos);
}

TEST(LiveStartReader, ShapesTypesDuplicatesAndIds) {
  struct Case {
    const char* body;
    bool ok;
    const char* id;
    const char* status;
    bool reused;
  };
  const Case cases[] = {
      {R"({"session_id":"s-1"})", true, "s-1", "", false},
      {R"({"session_id":"s-1","status":"live","reused":true,"other":[1,2]})", true, "s-1", "live",
       true},
      {R"(["s-2","reused",true])", true, "s-2", "reused", true},
      {R"(["s-3"])", true, "s-3", "", false},
      {R"(  {"session_id":" s-4 "}  )", true, "s-4", "", false},
      {R"({"status":"live"})", false, "", "", false},
      {R"({"session_id":"s-1","session_id":"s-2"})", false, "", "", false},
      {R"({"session_id":"s-1","x":1,"x":2})", false, "", "", false},
      {R"({"session_id":"s-1"} trailing)", false, "", "", false},
      {R"({"session_id":"../x"})", false, "", "", false},
      {R"({"session_id":7})", false, "", "", false},
      {R"({"session_id":"s-1","reused":"yes"})", false, "", "", false},
      {R"({"session_id":"s-1","status":null})", false, "", "", false},
      {R"([])", false, "", "", false},
      {R"(["s-1","",false,4])", false, "", "", false},
      {R"("s-1")", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto read = read_live_start(c.body);
    ASSERT_EQ(read.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(read->session_id, c.id);
    EXPECT_EQ(read->status, c.status);
    EXPECT_EQ(read->reused, c.reused);
  }
}

TEST(LiveStartRequestTest, SendsTheBodyAndTurnsAnInvalidAnswerIntoAnUnreachableService) {
  Runtime rt;
  auto server = testing::http_standin();
  server->script("POST", "/v1/live/start", standin::Reply::json(200, R"({"status":"live"})"));
  LiveStartRequest request;
  request.title = "Zoom call";
  request.app = "zoom";
  request.call_started_at = "2026-03-01T09:30:00Z";
  const Api api = make_api(rt.blocking(), server->origin(), "token-1");
  auto invalid = testing::run_task(rt, [&] { return request_live_start(api, request); });
  ASSERT_FALSE(api_ok(invalid));
  const auto* unreachable = std::get_if<Unreachable>(&std::get<ApiError>(invalid));
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(unreachable->message.rfind("unexpected answer from /v1/live/start: ", 0), 0u);
  // The answer came: the user is not told that the service could not be reached.
  EXPECT_EQ(api_error_text(std::get<ApiError>(invalid)),
            "Tessavon answered, but its answer could not be read: " + unreachable->message);

  auto granted = testing::run_task(rt, [&] { return request_live_start(api, request); });
  ASSERT_TRUE(api_ok(granted));
  EXPECT_EQ(std::get<LiveStart>(granted).session_id, "standin-session-1");
  EXPECT_EQ(std::get<LiveStart>(granted).status, "active");
  const auto sent = server->received("/v1/live/start");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, live_start_body(request));
  EXPECT_EQ(sent[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer token-1");
}

}  // namespace
}  // namespace tessavon
