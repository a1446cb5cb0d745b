// Whether the floating bar may show the mascot, against the stand-in
// service: the three answers read together, the ten-minute cache per
// account, a failed question asked again, and this desktop, which cannot
// keep a window out of captures and so never asks.

#include "shell/bar_seal.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/service_peer.hpp"

namespace tessavon::shell {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using testing::LogCapture;

TEST(SealKey, IsSipHashOfTheTokenAndAClosingByte) {
  // The reference vector of SipHash-2-4 (keys 00..0f, the empty message)
  // checks the rounds; the account key uses one and three of them.
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL,
                    std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8)),
            0x93f5f5799a932462ULL);
  EXPECT_EQ(seal_account_key("token-a"), seal_account_key("token-a"));
  EXPECT_NE(seal_account_key("token-a"), seal_account_key("token-b"));
  EXPECT_EQ(seal_account_key("t"), siphash(1, 3, 0, 0, std::string("t\xff", 2)));
}

TEST(SealAnswers, AllThreeMustLetItShow) {
  struct Case {
    const char* name;
    const char* access;
    const char* me;
    const char* user;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"allowed", R"({"seal": true})", R"({"calm_mode": false})", R"({"preferences": {}})", true},
      {"an admin", R"({"seal": true})", R"({"is_admin": true})", R"({"preferences": {}})", false},
      {"calm mode", R"({"seal": true})", R"({"calm_mode": true})", "{}", false},
      {"seal as text", R"({"seal": "yes"})", "{}", "{}", false},
      {"seal missing", "{}", "{}", "{}", false},
      {"access not an object", "[true]", "{}", "{}", false},
      {"auth/me an array is skipped", R"({"seal": true})", R"([{"is_admin": true}])", "{}", true},
      {"is_admin as text passes", R"({"seal": true})", R"({"is_admin": "true"})", "{}", true},
      {"seal_off true", R"({"seal": true})", "{}", R"({"preferences": {"seal_off": true}})", false},
      {"seal_off as text passes", R"({"seal": true})", "{}",
       R"({"preferences": {"seal_off": "true"}})", true},
      {"preferences an array passes", R"({"seal": true})", "{}", R"({"preferences": [1]})", true},
      {"users/me not an object passes", R"({"seal": true})", "{}", "42", true},
      {"a body that is not JSON", R"({"seal": true})", "<html>", "{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(seal_allowed(c.access, c.me, c.user), c.expected) << c.name;
}

class Seal : public ::testing::Test {
 protected:
  void SetUp() override {
    answer(R"({"seal": true})", R"({"calm_mode": false})", R"({"preferences": {}})");
  }
  void answer(const std::string& access, const std::string& me, const std::string& user) {
    server->always("GET", "/v1/companion/access", Reply::json(200, access));
    server->always("GET", "/v1/auth/me", Reply::json(200, me));
    server->always("GET", "/v1/users/me", Reply::json(200, user));
  }
  std::size_t asked() const { return server->received("/v1/companion/access").size(); }

  // A seal whose shield works (or says why not), on a clock the test moves.
  BarSeal seal(bool shield_available = true) {
    BarSealParts parts;
    parts.token = &token;
    parts.origin = [this] { return server->origin(); };
    parts.blocking = &runtime.blocking();
    parts.api_options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    parts.api_options.timeout = 2s;
    parts.shield.available = [shield_available]() -> Status {
      if (!shield_available) return internal("not available on this desktop");
      return {};
    };
    parts.shield.protect = [this](const std::string& window) -> Status {
      protected_windows.push_back(window);
      return {};
    };
    parts.now = [this] { return now; };
    return BarSeal(std::move(parts));
  }
  bool ask(BarSeal& s) {
    return testing::run_task(runtime, [&]() { return s.ask("bar"); });
  }

  Runtime runtime;
  std::unique_ptr<standin::Server> server = testing::http_standin();
  TokenStore token{nullptr, std::string("token-of-the-user")};
  std::vector<std::string> protected_windows;
  std::chrono::steady_clock::time_point now{};
};

TEST_F(Seal, TrueKeepsTheBarOutOfCapturesAndSendsTheToken) {
  auto s = seal();
  EXPECT_TRUE(ask(s));
  EXPECT_EQ(protected_windows, std::vector<std::string>{"bar"});
  for (const char* path : {"/v1/companion/access", "/v1/auth/me", "/v1/users/me"}) {
    const auto got = server->received(path);
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_EQ(got[0].headers.at("authorization"), "Bearer token-of-the-user") << path;
  }
}

TEST_F(Seal, AnAnswerIsKeptTenMinutesForOneAccount) {
  auto s = seal();
  EXPECT_TRUE(ask(s));
  now += 599s;
  EXPECT_TRUE(ask(s));
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(protected_windows.size(), 2u) << "a kept yes still shields the window";
  // Another account asks again.
  token.set_token(std::string("token-of-someone-else"));
  answer(R"({"seal": true})", R"({"is_admin": true})", "{}");
  EXPECT_FALSE(ask(s));
  EXPECT_EQ(asked(), 2u);
  // And a no is kept too, until ten minutes have passed.
  EXPECT_FALSE(ask(s));
  EXPECT_EQ(asked(), 2u);
  now += 600s;
  EXPECT_FALSE(ask(s));
  EXPECT_EQ(asked(), 3u);
}

TEST_F(Seal, AQuestionWithoutAnAnswerIsAskedAgain) {
  LogCapture logs;
  server->always("GET", "/v1/users/me", Reply{503, {}, "busy"});
  auto s = seal();
  EXPECT_FALSE(ask(s));
  EXPECT_TRUE(logs.contains("the seal's answers did not come ("));
  answer(R"({"seal": true})", "{}", "{}");
  EXPECT_TRUE(ask(s));
  EXPECT_EQ(asked(), 2u);
}

TEST_F(Seal, WithoutSignInNothingIsAsked) {
  token.set_token(std::nullopt);
  auto s = seal();
  EXPECT_FALSE(ask(s));
  EXPECT_EQ(asked(), 0u);
}

TEST_F(Seal, OnThisDesktopItIsFalseWithoutAskingAndSaidOnce) {
  LogCapture logs;
  auto s = seal(false);
  EXPECT_FALSE(ask(s));
  EXPECT_FALSE(ask(s));
  EXPECT_EQ(asked(), 0u);
  EXPECT_TRUE(protected_windows.empty());
  // Said as the way of this desktop, not as a failure.
  const std::string said =
      "bar_seal: info: the floating bar shows its red dot and not the mascot: this desktop cannot "
      "keep a window out of screen shares";
  const auto lines = logs.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(said) != std::string::npos; }),
      1);
}

TEST(SealDesktop, X11HasNoShield) {
  const auto shield = desktop_capture_shield();
  const Status can = shield.available();
  ASSERT_FALSE(can);
  EXPECT_EQ(can.error(), "not available on this desktop");
}

}  // namespace
}  // namespace tessavon::shell
