#include "recorder/sign_in.hpp"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "state/app_state.hpp"
#include "support/fake_clock.hpp"
#include "support/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using testing::secret_tool_lookup;

using namespace std::chrono_literals;
using standin::Reply;

class DirectProxies final : public platform::ProxyResolver {
 public:
  Result<std::vector<std::string>> lookup(const std::string&) override {
    return std::vector<std::string>{"direct://"};
  }
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_ca();
    server_ = testing::https_standin();
    shared_ = AppState::load(dir_.path(), dir_.path() / "models", rt_.executor());
    ApiOptions options;
    options.proxies = std::make_shared<DirectProxies>();
    options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    account_.emplace(*this, service_account(*shared_, rt_.blocking(), options));
    RecorderSetup setup;
    setup.ports.account = &*account_;
    recorder_.emplace(*shared_, clock_, StatusOutlets{}, setup);
  }

  // The service's account, asked at the stand-in in place of the portal origin.
  class StandInAccount final : public Account {
   public:
    StandInAccount(SignInTest& test, std::unique_ptr<Account> real)
        : test_(test), real_(std::move(real)) {}
    std::optional<std::string> token() override { return real_->token(); }
    void remove_token() override { real_->remove_token(); }
    asio::awaitable<AccountAnswer> who_am_i(std::string origin, std::string token) override {
      EXPECT_EQ(origin, portal_origin(settings_snapshot(*test_.shared_).app_origin));
      return real_->who_am_i(test_.target_.empty() ? test_.server_->origin() : test_.target_,
                             std::move(token));
    }

   private:
    SignInTest& test_;
    std::unique_ptr<Account> real_;
  };

  void check() {
    testing::run_task(rt_, [this]() -> asio::awaitable<bool> {
      co_await check_sign_in(*recorder_);
      co_return true;
    });
  }

  testing::TempDir dir_;
  Runtime rt_;
  testing::FakeClock clock_;
  std::unique_ptr<standin::Server> server_;
  std::shared_ptr<AppState> shared_;
  std::optional<StandInAccount> account_;
  std::optional<Recorder> recorder_;
  std::string target_;  // empty: the stand-in
};

TEST_F(SignInTest, AnAccountFillsTheStatus) {
  shared_->token.set_token("tok-1");
  server_->script("GET", "/v1/users/me",
                  Reply::json(200, R"({"email":"ada@example.com","transcription_language":"de"})"));
  check();
  const auto b = shared_->status.get();
  EXPECT_TRUE(b.signed_in);
  EXPECT_EQ(b.email, "ada@example.com");
  EXPECT_EQ(b.account_language, "de");
}

TEST_F(SignInTest, OtherFailuresLeaveTheStatusAndRetryAfter30Seconds) {
  shared_->token.set_token("tok-1");
  testing::LogCapture log;
  server_->always("GET", "/v1/users/me", Reply::json(500, R"({"detail":"down"})"));
  check();
  EXPECT_TRUE(shared_->status.get().signed_in);
  EXPECT_EQ(recorder_->sign_in_retry_at, clock_.mono() + 30s);
  EXPECT_EQ(shared_->token.current_token(), "tok-1");
  EXPECT_TRUE(log.contains("who am I: "));

  // A refused connection is the same.
  target_ = "https://127.0.0.1:" + std::to_string(standin::closed_port());
  check();
  EXPECT_TRUE(log.contains("who am I: "));
  EXPECT_TRUE(shared_->status.get().signed_in);
  EXPECT_EQ(recorder_->generation.borrow(), 0u);
}

TEST_F(SignInTest, A401RemovesTheTokenFromTheKeyringAndRaisesTheGeneration) {
  if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
    GTEST_SKIP() << "needs scripts/with-desktop";
  }
  // An account of this test only: tests run in parallel in one keyring.
  const std::string account = "portal-token-recorder-" + std::to_string(::getpid());
  auto entry = platform::open_credential_entry("Tessavon", account);
  ASSERT_TRUE(entry) << entry.error();
  shared_->token.adopt(std::move(entry.value()), std::nullopt);
  ASSERT_TRUE(shared_->token.set_token("tok-gone"));
  ASSERT_EQ(secret_tool_lookup(account), "tok-gone");

  testing::LogCapture log;
  server_->script("GET", "/v1/users/me", Reply::json(401, R"({"detail":"expired"})"));
  check();
  EXPECT_EQ(shared_->token.current_token(), std::nullopt);
  shared_->token.write_newest();  // waits for the sign-out's write on the blocking pool
  EXPECT_EQ(secret_tool_lookup(account), "");
  EXPECT_EQ(shared_->token.current_token(), std::nullopt);
  EXPECT_EQ(recorder_->generation.borrow(), 1u);
  EXPECT_FALSE(shared_->status.get().signed_in);
  EXPECT_TRUE(log.contains("the stored token is no longer accepted; signed out"));
}

TEST_F(SignInTest, A401FromAHostThatARedirectSentNoTokenToKeepsTheSignIn) {
  if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
    GTEST_SKIP() << "needs scripts/with-desktop";
  }
  const std::string account = "portal-token-redirected-" + std::to_string(::getpid());
  auto entry = platform::open_credential_entry("Tessavon", account);
  ASSERT_TRUE(entry) << entry.error();
  shared_->token.adopt(std::move(entry.value()), std::nullopt);
  ASSERT_TRUE(shared_->token.set_token("tok-kept"));

  // The service sends who-am-I on to another host, which refuses it: the
  // client dropped the token on that hop, so the refusal says nothing of it.
  auto other = testing::https_standin();
  server_->script("GET", "/v1/users/me", Reply::redirect(302, other->origin() + "/v1/users/me"));
  other->script("GET", "/v1/users/me", Reply::json(401, R"({"detail":"who are you?"})"));
  testing::LogCapture log;
  check();
  ASSERT_EQ(other->received("/v1/users/me").size(), 1u);
  EXPECT_EQ(other->received("/v1/users/me")[0].headers.count("authorization"), 0u);

  EXPECT_EQ(secret_tool_lookup(account), "tok-kept");
  EXPECT_EQ(shared_->token.current_token(), "tok-kept");
  EXPECT_TRUE(shared_->status.get().signed_in);
  EXPECT_EQ(recorder_->generation.borrow(), 0u);
  EXPECT_FALSE(log.contains("signed out"));
  EXPECT_TRUE(log.contains("who am I: who are you?"));
  EXPECT_EQ(recorder_->sign_in_retry_at, clock_.mono() + 30s);
  ASSERT_TRUE(shared_->token.set_token(std::nullopt));
}

}  // namespace
}  // namespace tessavon
