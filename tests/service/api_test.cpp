#include "service/api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "service/token_store.hpp"
#include "support/log_capture.hpp"
#include "support/long_texts.hpp"
#include "support/no_proxies.hpp"
#include "support/service_peer.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using testing::run_task;

constexpr const char* kToken = "tok-3b9f0c1e";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::test_ca(); }

  Api api(std::string origin, ApiOptions options = {}, std::string token = kToken) {
    options.proxies = std::make_shared<testing::NoProxies>();
    return make_api(rt.blocking(), origin, std::move(token), std::move(options));
  }

  ApiResult<std::string> send(const Api& a, ApiRequest request) {
    return run_task(rt, [&]() -> asio::awaitable<ApiResult<std::string>> {
      co_return co_await send_request(a, std::move(request));
    });
  }

  static ApiRequest get(std::string path) {
    ApiRequest r;
    r.path = std::move(path);
    return r;
  }

  Runtime rt;
};

const ApiError& error_of(const ApiResult<std::string>& r) {
  return std::get<ApiError>(r);
}

TEST(Refusal, TheTableOfAnswers) {
  struct Case {
    unsigned status;
    std::optional<std::string> retry_after;
    std::string body;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::uint64_t> retry;
    std::optional<std::string> session;
  };
  const std::string detail503 =
      R"({"detail":{"message":"  busy now  ","code":"wait","retry_after":30,"session_id":"s-1"}})";
  auto with_retry = [](std::string value) {
    return R"({"detail":{"code":"c","retry_after":)" + value + "}}";
  };
  const std::string fallback422 = "The server refused the request (HTTP 422).";
  Case cases[] = {
      {422, {}, R"({"detail":[{"msg":"a"},{"loc":1},{"msg":"b"}]})", "a; b", {}, {}, {}},
      {503, "5", detail503, "busy now", "wait", 5, "s-1"},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", detail503, "busy now", "wait", 30, "s-1"},
      {503, "+5", detail503, "busy now", "wait", 5, "s-1"},
      {503, "-5", detail503, "busy now", "wait", 30, "s-1"},
      {503, "5 ", detail503, "busy now", "wait", 5, "s-1"},
      {503, "18446744073709551616", detail503, "busy now", "wait", 30, "s-1"},
      {503, {}, R"({"detail":{"message":"m","session_id":"s-1"}})", "m", {}, {}, {}},
      {500, {}, "Internal Server Error", "The server refused the request (HTTP 500).", {}, {}, {}},
      {400, {}, R"({"detail":"   "})", "The server refused the request (HTTP 400).", {}, {}, {}},
      {400,
       {},
       R"({"message":"top level"})",
       "The server refused the request (HTTP 400).",
       {},
       {},
       {}},
      {422, {}, R"({"detail":[{"msg":" "}]})", fallback422, {}, {}, {}},
      {429, {}, with_retry("30.0"), "The server refused the request (HTTP 429).", "c", {}, {}},
      {429, {}, with_retry("-1"), "The server refused the request (HTTP 429).", "c", {}, {}},
      {429, {}, with_retry("7"), "The server refused the request (HTTP 429).", "c", 7, {}},
      {409,
       {},
       R"({"detail":{"code":" c ","session_id":"bad_id"}})",
       "The server refused the request (HTTP 409).",
       "c",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.retry_after.value_or("(none)"));
    auto r = read_refusal(c.status, c.retry_after, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.retry_after, c.retry);
    EXPECT_EQ(r.session_id, c.session);
  }
}

// A refusal's long message is cut, on a character's boundary, in each form
// the detail takes.
TEST(RefusalMessage, KeepsTheStartOfALongDetail) {
  for (const auto& t : testing::long_texts(kServiceMessageChars)) {
    SCOPED_TRACE(t.kept.substr(0, 8));
    const nlohmann::json bodies[] = {
        {{"detail", t.text()}},
        {{"detail", {{"message", t.text()}, {"code", "c"}}}},
        {{"detail", {{{"msg", t.kept}}, {{"msg", t.rest}}}}},
    };
    for (const auto& body : bodies) {
      EXPECT_EQ(read_refusal(400, std::nullopt, body.dump()).message, t.cut());
    }
  }
}

TEST(FormEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(form_encode({{"q", "A-z0_9*.~!&= \xc3\xa9"}, {"b", ""}}),
            "q=A-z0_9*.%7E%21%26%3D+%C3%A9&b=");
}

TEST(SessionIds, PlainAndChecked) {
  struct Case {
    std::string id;
    bool plain;
    std::optional<std::string> checked;
  };
  Case cases[] = {
      {std::string(64, 'a'), true, std::string(64, 'a')},
      {std::string(65, 'a'), false, {}},
      {"", false, {}},
      {"_", false, {}},
      {"Ab-09", true, "Ab-09"},
      {" id ", false, "id"},
      {"\xC2\xA0id\xC2\xA0", false, "id"},
      {"\xC3\xA9", false, {}},
      {"../x", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_id(c.id), c.plain) << c.id;
    EXPECT_EQ(checked_session_id(c.id), c.checked) << c.id;
  }
  EXPECT_EQ(checked_session_id(std::nullopt), std::nullopt);
}

TEST(ApiErrors, UserSentences) {
  EXPECT_EQ(api_error_text(SignedOut{}),
            "You're signed out of Tessavon. Open Tessavon, sign in, then try again.");
  EXPECT_EQ(api_error_text(Refused{409, "no", {}, {}, {}}), "no");
  EXPECT_EQ(api_error_text(Unreachable{"no connection to the server"}),
            "Tessavon could not be reached: no connection to the server");
  ApiOptions defaults;
  EXPECT_EQ(defaults.timeout, 20s);
  EXPECT_EQ(defaults.retry_waits,
            (std::array<std::chrono::milliseconds, 4>{250ms, 600ms, 1200ms, 2500ms}));
}

TEST_F(ApiTest, ConnectionFailuresAreRetriedOnScheduleUntilThePortOpens) {
  testing::LogCapture log;
  auto port = standin::closed_port();
  std::unique_ptr<standin::Server> late;
  std::vector<std::chrono::milliseconds> waits;
  ApiOptions options;
  options.wait = [&](std::chrono::milliseconds ms) -> asio::awaitable<void> {
    waits.push_back(ms);
    if (waits.size() == 4) {
      standin::ServerOptions at;
      at.port = port;
      late = std::make_unique<standin::Server>(at);
    }
    co_return;
  };
  auto a = api("http://127.0.0.1:" + std::to_string(port), options);
  auto result = send(a, get("/v1/users/me"));
  ASSERT_TRUE(api_ok(result));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{250ms, 600ms, 1200ms, 2500ms}));
  int retries = 0;
  for (const auto& line : log.lines()) {
    if (line ==
        "tessavon_desktop_lib::api: info: no connection to the server (no connection to "
        "the server); trying again") {
      ++retries;
    }
  }
  EXPECT_EQ(retries, 4);
  EXPECT_EQ(late->received("/v1/users/me").size(), 1u);
}

TEST_F(ApiTest, FiveConnectionFailuresMakeItUnreachable) {
  int waits = 0;
  ApiOptions options;
  options.wait = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
    ++waits;
    co_return;
  };
  auto result =
      send(api("http://127.0.0.1:" + std::to_string(standin::closed_port()), options), get("/x"));
  ASSERT_FALSE(api_ok(result));
  EXPECT_EQ(api_error_text(error_of(result)),
            "Tessavon could not be reached: no connection to the server");
  EXPECT_EQ(waits, 4);
}

TEST_F(ApiTest, ATimeOutIsNotRetried) {
  auto server = testing::http_standin();
  Reply silent;
  silent.mode = Reply::Mode::Silent;
  server->always("GET", "/v1/users/me", silent);
  ApiOptions options;
  options.timeout = 300ms;
  auto result = send(api(server->origin(), options), get("/v1/users/me"));
  ASSERT_FALSE(api_ok(result));
  EXPECT_EQ(std::get<Unreachable>(error_of(result)).message, "the server did not answer in time");
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(ApiTest, StatusesAndBodies) {
  auto server = testing::https_standin();
  server->script("GET", "/a", Reply::json(401, R"({"detail":"x"})"));
  server->script("GET", "/b", Reply::json(204, ""));
  server->script("GET", "/c", Reply::json(200, "ok \xE2\x82 end"));
  server->script("GET", "/d", Reply{503, {{"Retry-After", "5"}}, R"({"detail":{"code":"w"}})"});
  auto a = api(server->origin() + "//");
  EXPECT_TRUE(std::holds_alternative<SignedOut>(error_of(send(a, get("/a")))));
  EXPECT_EQ(std::get<std::string>(send(a, get("/b"))), "");
  EXPECT_EQ(std::get<std::string>(send(a, get("/c"))), "ok \xEF\xBF\xBD end");
  auto refused = std::get<Refused>(error_of(send(a, get("/d"))));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.retry_after, 5u);
  for (const auto& r : server->received()) {
    EXPECT_EQ(r.target.substr(0, 2).find("//"), std::string::npos) << r.target;
    EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kToken);
  }
}

TEST_F(ApiTest, TheTokenIsNeverSentInClearElsewhereNorWithUnsafeBytes) {
  auto server = testing::http_standin();
  // Plain http to a host that is not this computer fails before any lookup.
  auto away = send(api("http://service.test:" + std::to_string(server->port())), get("/x"));
  ASSERT_FALSE(api_ok(away));
  EXPECT_TRUE(std::holds_alternative<Unreachable>(error_of(away)));

  for (std::string bad : {std::string(kToken) + "\r\nX-Evil: 1", std::string("t\xC3\xA9"),
                          std::string("a b"), std::string(kMaxTokenBytes + 1, 'a')}) {
    auto result = send(api(server->origin(), {}, bad), get("/x"));
    EXPECT_FALSE(api_ok(result));
  }
  EXPECT_TRUE(server->received().empty());

  // localhost over http is allowed.
  auto local = send(api("http://localhost:" + std::to_string(server->port())), get("/x"));
  EXPECT_FALSE(api_ok(local));  // 404 of the stand-in, but it was sent
  EXPECT_EQ(server->received().size(), 1u);
}

TEST_F(ApiTest, NoLogLineHoldsTheToken) {
  testing::LogCapture log;
  log::get("api")->set_level(spdlog::level::debug);
  log::get("net")->set_level(spdlog::level::debug);
  auto server = testing::http_standin();
  Reply drop;
  drop.mode = Reply::Mode::Drop;
  server->always("GET", "/drop", drop);
  ApiOptions fast;
  fast.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  (void)send(api(server->origin(), fast), get("/drop"));
  (void)send(api("http://127.0.0.1:" + std::to_string(standin::closed_port()), fast), get("/x"));
  (void)send(api(server->origin() + "/", fast), get("/v1/missing"));
  log::get("api")->set_level(spdlog::level::info);
  log::get("net")->set_level(spdlog::level::info);
  EXPECT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

}  // namespace
}  // namespace tessavon
