// Signing in and out through the real portal in WebKitGTK, with the
// desktop's keyring and the stand-in service: the stand-in's sign-in page
// hands the program its token, which the keyring keeps and the next call to
// the service carries; a sign-out clears the portal's cookies and storage
// before its sign-in page loads. The token never reaches the log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "service/endpoints.hpp"
#include "shell/commands/auth_commands.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/portal_pages.hpp"
#include "standin/standin.hpp"
#include "support/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/page_wait.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::shell {
namespace {

using testing::js;
using testing::load;
using testing::secret_tool_lookup;
using testing::spin_until;

// One page host per process, as in the program; the stand-in is the
// service, so its portal may call the sign-in's commands.
struct SignInWorld {
  testing::LogCapture log;  // first: it hears everything below
  standin::Server site;
  standin::Server outside{standin::ServerOptions{
      .tls = false, .certificate_pem = {}, .key_pem = {}, .port = 0, .address = "127.0.0.2"}};
  Runtime runtime;
  std::string account = "portal-token-test-" + std::to_string(::getpid());
  std::unique_ptr<TokenStore> token =
      load_token_store([this](const std::string& service, const std::string&) {
        return platform::open_credential_entry(service, account);
      });
  std::pair<CommandSender, CommandReceiver> channel = make_command_channel(runtime.executor());
  context::AppContext app = context_of(site);
  CommandBodies commands{runtime.executor()};
  std::unique_ptr<PageShell> pages;
  platform::WebView* portal = nullptr;

  SignInWorld() {
    standin::serve_portal_pages(site, outside);
    pages = std::make_unique<PageShell>(platform::page_host(), app, commands);
    add_auth_commands(commands, {*token, runtime.blocking(), channel.first,
                                 program_portal(platform::page_host(), *pages)});
    pages->start();
    auto& host = platform::page_host();
    host.open_window({kMainWindow, "Tessavon", 900, 700, false});
    portal = host.add_view(kMainWindow, kPortalView, platform::ViewKind::remote);
  }
  ~SignInWorld() { token->set_token(std::nullopt); }

  static context::AppContext context_of(standin::Server& site) {
    auto built = context::build_app_context(site.origin());
    if (!built) throw std::runtime_error(built.error());
    return std::move(built.value());
  }

  int told() {
    int n = 0;
    while (auto command = channel.second.try_receive()) {
      n += std::holds_alternative<RecorderCommand::SignInChanged>(command->kind);
    }
    return n;
  }
};

SignInWorld* sign_in_world = nullptr;

class SignInPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sign_in_world != nullptr) return;
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) return;
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    sign_in_world = new SignInWorld();  // lives to the end of the process, as WebKit does
  }
  void SetUp() override {
    if (!sign_in_world) GTEST_SKIP() << "needs the private desktop session";
  }
};

// A body's answer as text: its JSON, or its sentence after "refused: ".
asio::awaitable<std::string> answer_text(asio::awaitable<Answer> body) {
  const Answer answer = co_await std::move(body);
  co_return answer.ok() ? answer.value() : "refused: " + answer.error();
}

std::string header(const standin::Received& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// A newcomer reads the address the page fills in whole, not cut.
TEST_F(SignInPage, TheStandInsSignInPageShowsItsAddressWhole) {
  auto* portal = sign_in_world->portal;
  ASSERT_TRUE(load(portal, sign_in_world->site.origin() + "/login"));
  EXPECT_EQ(js(portal, R"JS(
      const field = document.getElementById("email");
      return [field.value, field.scrollWidth <= field.clientWidth];)JS"),
            R"(["newcomer@tessavon.example",true])");
}

TEST_F(SignInPage, TheStandInsSignInPageSignsInAndTheNextCallCarriesTheToken) {
  auto* portal = sign_in_world->portal;
  ASSERT_TRUE(load(portal, sign_in_world->site.origin() + "/login"));
  EXPECT_EQ(js(portal, "document.getElementById('sign-in').click(); return true;"), "true");
  ASSERT_TRUE(spin_until([&] {
    // Signed in, and the page has gone on to the dashboard.
    return sign_in_world->token->current_token().has_value() &&
           !sign_in_world->site.received("/dashboard").empty() &&
           js(portal, "return [location.pathname, document.readyState];") ==
               R"(["/dashboard","complete"])";
  }));
  const std::string token = *sign_in_world->token->current_token();
  EXPECT_EQ(token.rfind("standin-", 0), 0u) << token;
  // The keyring holds it, and the recorder was told.
  EXPECT_EQ(secret_tool_lookup(sign_in_world->account), token);
  EXPECT_EQ(sign_in_world->told(), 1);
  // The recorder's next question to the service, as it asks it when told:
  // with the token just set, no restart.
  const auto me =
      testing::run_task(sign_in_world->runtime, [&]() -> asio::awaitable<ApiResult<Me>> {
        const Api api = make_api(sign_in_world->runtime.blocking(), sign_in_world->site.origin(),
                                 *sign_in_world->token->current_token(), ApiOptions{});
        co_return co_await fetch_me(api);
      });
  ASSERT_TRUE(std::holds_alternative<Me>(me));
  EXPECT_EQ(std::get<Me>(me).email, "newcomer@tessavon.example");
  const auto asked = sign_in_world->site.received("/v1/users/me");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(header(asked.back(), "authorization"), "Bearer " + token);

  // A blank token from the website signs out: the entry goes, the
  // recorder hears it, and the portal's cookies go with it.
  const auto cookie_of_plain = [&] {
    EXPECT_TRUE(load(portal, sign_in_world->site.origin() + "/plain"));
    const auto asked = sign_in_world->site.received("/plain");
    return asked.empty() ? std::string("<not asked>") : header(asked.back(), "cookie");
  };
  ASSERT_TRUE(load(portal, sign_in_world->site.origin() + "/test-links"));
  js(portal, "document.cookie = 'sid=kept; path=/'; return true;");
  EXPECT_EQ(cookie_of_plain(), "sid=kept");
  EXPECT_EQ(js(portal,
               "return await window.__TESSAVON_BRIDGE__.invoke('set_auth_token', "
               "{token: ' \\n\\u3000 '});"),
            "null");
  EXPECT_EQ(cookie_of_plain(), "");
  EXPECT_EQ(sign_in_world->token->current_token(), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(sign_in_world->account), "");
  EXPECT_EQ(sign_in_world->told(), 1);

  for (const auto& line : sign_in_world->log.lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

TEST_F(SignInPage, ASignOutClearsTheCookiesAndStorageBeforeTheSignInPageLoads) {
  auto* portal = sign_in_world->portal;
  sign_in_world->token->set_token("tok-" + std::to_string(::getpid()) + "-page");
  sign_in_world->site.always("GET", "/dashboard",
                             {200,
                              {{"Content-Type", "text/html"}, {"Set-Cookie", "sid=served; Path=/"}},
                              "<p>dashboard</p>"});
  ASSERT_TRUE(load(portal, sign_in_world->site.origin() + "/dashboard"));
  js(portal,
     "localStorage.setItem('de.auth.token', 'web'); localStorage.setItem('other', 'x');"
     "sessionStorage.setItem('s', 'y'); return true;");
  ASSERT_EQ(js(portal, "return document.cookie;"), "\"sid=served\"");
  const auto logins_before = sign_in_world->site.received("/login").size();
  // The clearing is the main loop's work: the test spins it while the
  // command runs.
  const SignInParts parts{*sign_in_world->token, sign_in_world->runtime.blocking(),
                          sign_in_world->channel.first,
                          program_portal(platform::page_host(), *sign_in_world->pages)};
  std::promise<std::string> done;
  auto answered = done.get_future();
  asio::co_spawn(
      asio::make_strand(sign_in_world->runtime.executor()), answer_text(sign_out(parts)),
      [&done](std::exception_ptr, std::string answer) { done.set_value(std::move(answer)); });
  ASSERT_TRUE(spin_until(
      [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answered.get(), "null");
  ASSERT_TRUE(spin_until([&] {
    return sign_in_world->site.received("/login").size() > logins_before &&
           js(portal, "return [location.pathname, document.readyState];") ==
               R"(["/login","complete"])";
  }));
  // The sign-in page was asked for without the old cookie ...
  EXPECT_EQ(header(sign_in_world->site.received("/login").back(), "cookie"), "");
  // ... and finds nothing of the website's storage.
  EXPECT_EQ(js(portal,
               "return [localStorage.getItem('de.auth.token'), localStorage.getItem('other'),"
               " sessionStorage.getItem('s'), document.cookie];"),
            R"([null,null,null,""])");
  EXPECT_EQ(sign_in_world->token->current_token(), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(sign_in_world->account), "");
  EXPECT_EQ(sign_in_world->told(), 1);
}

}  // namespace
}  // namespace tessavon::shell
