// The sign-in's commands against the desktop's real keyring and the
// recorder's real command channel: what each call stores, tells the recorder,
// clears and runs in the portal, and in which order; and the token kept out
// of the log.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "platform/credential_store.hpp"
#include "shell/commands/auth_commands.hpp"
#include "state/notify.hpp"
#include "support/captured_notices.hpp"
#include "support/eventually.hpp"
#include "support/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace tessavon::shell {
namespace {

using namespace std::chrono_literals;
using testing::secret_tool_lookup;

bool in_private_desktop() {
  return std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr;
}

// An account of this test only: tests run in parallel in one keyring.
std::string own_account() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("portal-token-test-") + std::to_string(::getpid()) + "-" + test->name();
}

// A body's answer as text: its JSON, or its sentence after "refused: ".
asio::awaitable<std::string> text_of(asio::awaitable<Answer> body) {
  const Answer answer = co_await std::move(body);
  co_return answer.ok() ? answer.value() : "refused: " + answer.error();
}

using Notices = testing::CapturedNotices;

// Installs a `Notices` as the program's notifier; it lives with the process.
Notices& capture_notices() {
  auto notices = std::make_unique<Notices>();
  Notices& kept = *notices;
  install_notifier(std::move(notices));
  return kept;
}

// What the portal saw, in order.
struct Trace {
  void note(std::string what) {
    std::lock_guard guard(lock);
    events.push_back(std::move(what));
  }
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return events;
  }
  std::mutex lock;
  std::vector<std::string> events;
  // With `hold`, a clearing waits for the test to finish it.
  bool hold = false;
  std::function<void(Status)> held;
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_desktop()) GTEST_SKIP() << "needs the private desktop session";
    token = load_token_store([this](const std::string& service, const std::string&) {
      return platform::open_credential_entry(service, account);
    });
    ASSERT_TRUE(token->persistent());
  }
  void TearDown() override {
    if (token) token->set_token(std::nullopt);
  }

  PortalSite portal(bool with_window = true) {
    PortalSite site;
    site.clear_data = [this](std::function<void(Status)> done) {
      trace.note("clear");
      std::lock_guard guard(trace.lock);
      if (trace.hold) {
        trace.held = std::move(done);
      } else {
        done(Status{});
      }
    };
    if (with_window) site.run_script = [this](const std::string& s) { trace.note("script " + s); };
    site.close_coach = [this] { trace.note("coach closed"); };
    return site;
  }

  std::string run(const std::function<asio::awaitable<Answer>(const SignInParts&)>& body,
                  bool with_window = true) {
    SignInParts parts{*token, runtime.blocking(), channel.first, portal(with_window)};
    return testing::run_task(runtime, [&]() { return text_of(body(parts)); });
  }
  std::string set(std::optional<std::string> value) {
    return run([&](const SignInParts& p) { return set_auth_token(p, value); });
  }

  // The `SignInChanged` commands queued since the last look.
  int told() {
    int n = 0;
    while (auto command = channel.second.try_receive()) {
      n += std::holds_alternative<RecorderCommand::SignInChanged>(command->kind);
    }
    return n;
  }

  Notices& notices = capture_notices();
  testing::LogCapture log;
  Runtime runtime{1, 1};
  std::string account = own_account();
  std::unique_ptr<TokenStore> token;
  std::pair<CommandSender, CommandReceiver> channel = make_command_channel(runtime.executor());
  Trace trace;
};

const std::vector<std::string> kCleared = {"clear", "coach closed"};

TEST_F(SignIn, SetAuthTokenStoresTellsAndClearsOnlyWhatChanged) {
  const std::string first = "tok-" + std::to_string(::getpid()) + "-first";
  struct Step {
    std::optional<std::string> value;
    std::string stored;  // in the keyring afterwards
    int told;
    std::vector<std::string> portal;
    std::string answer = "null";
  };
  const std::string unsendable =
      "refused: The sign-in was not kept: it holds spaces, line breaks or other characters a "
      "request cannot carry.";
  const std::string too_long =
      "refused: The sign-in was not kept: it is longer than the 65526 bytes a request can carry.";
  const std::vector<Step> steps = {
      {first, first, 1, {}},                   // a new token: stored, told, data untouched
      {first, first, 0, {}},                   // the same again: nothing at all
      {"   ", "", 1, kCleared},                // blank: deleted, told, data cleared
      {" \t\u3000\n", "", 0, {}},              // blank in other white space: already none
      {std::nullopt, "", 0, {}},               // none: already none
      {first + "-2", first + "-2", 1, {}},     // signed in again
      {std::nullopt, "", 1, kCleared},         // none removes it too
      {"bad token\n", "", 0, {}, unsendable},  // cannot be sent: not kept
      {std::string(kMaxTokenBytes + 1, 'a'), "", 0, {}, too_long},  // nor can this
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.value ? "\"" + step.value->substr(0, 40) + "\"" : "none");
    trace.events.clear();
    EXPECT_EQ(set(step.value), step.answer);
    EXPECT_EQ(secret_tool_lookup(account), step.stored);
    EXPECT_EQ(token->current_token(),
              step.stored.empty() ? std::nullopt : std::optional<std::string>(step.stored));
    EXPECT_EQ(told(), step.told);
    EXPECT_EQ(trace.all(), step.portal);
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(first), std::string::npos) << line;
  EXPECT_EQ(notices.all(), std::vector<std::string>{});  // the keyring keeps it
}

TEST_F(SignIn, ATokenThatCannotBeSentIsNotKeptAndTheWebsiteIsToldSo) {
  const std::string held = "tok-" + std::to_string(::getpid()) + "-held";
  ASSERT_EQ(set(held), "null");
  (void)told();
  for (const std::string bad : {"bad token\n", "two words", "caf\u00e9", "tab\there", " x\x7f"}) {
    SCOPED_TRACE(bad);
    trace.events.clear();
    EXPECT_EQ(set(bad),
              "refused: The sign-in was not kept: it holds spaces, line breaks or other "
              "characters a request cannot carry.");
    EXPECT_EQ(secret_tool_lookup(account), held);
    EXPECT_EQ(token->current_token(), held);
    EXPECT_EQ(told(), 0);
    EXPECT_TRUE(trace.all().empty());
  }
}

TEST_F(SignIn, SignOutAlwaysTellsTheRecorderAndRunsItsScriptAfterTheClearing) {
  const std::string script = std::string("script ") + kSignOutScript;
  // Signed in, and with no token at all: the same steps.
  token->set_token("tok-" + std::to_string(::getpid()) + "-out");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "signed in" : "no token");
    trace.events.clear();
    EXPECT_EQ(run([](const SignInParts& p) { return sign_out(p); }), "null");
    EXPECT_EQ(secret_tool_lookup(account), "");
    EXPECT_EQ(token->current_token(), std::nullopt);
    EXPECT_EQ(told(), 1);
    EXPECT_EQ(trace.all(), (std::vector<std::string>{"clear", "coach closed", script}));
  }
  // Without window "main": everything but the script.
  trace.events.clear();
  EXPECT_EQ(run([](const SignInParts& p) { return sign_out(p); }, false), "null");
  EXPECT_EQ(told(), 1);
  EXPECT_EQ(trace.all(), kCleared);
}

TEST_F(SignIn, TheSignOutScriptWaitsForTheClearingToFinish) {
  trace.hold = true;
  SignInParts parts{*token, runtime.blocking(), channel.first, portal()};
  auto strand = asio::make_strand(runtime.executor());
  std::promise<std::string> done;
  auto answered = done.get_future();
  asio::co_spawn(strand, text_of(sign_out(parts)), [&](std::exception_ptr, std::string answer) {
    done.set_value(std::move(answer));
  });
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard guard(trace.lock);
        return static_cast<bool>(trace.held);
      },
      30s, "the clearing to begin"));
  // Whatever the body did at once after asking for the clearing has run
  // before a job posted now (one worker).
  std::promise<void> turn;
  asio::post(strand, [&] { turn.set_value(); });
  turn.get_future().wait();
  EXPECT_EQ(trace.all(), std::vector<std::string>{"clear"});
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
  // A clearing that failed is logged, and the script still runs after it.
  std::function<void(Status)> finish;
  {
    std::lock_guard guard(trace.lock);
    finish = std::move(trace.held);
  }
  trace.note("cleared");
  finish(internal("webkit could not clear the sites' website data: disk full"));
  EXPECT_EQ(answered.get(), "null");
  EXPECT_EQ(trace.all(), (std::vector<std::string>{"clear", "cleared", "coach closed",
                                                   std::string("script ") + kSignOutScript}));
  EXPECT_TRUE(
      log.contains("the portal's browsing data was not cleared: webkit could not clear "
                   "the sites' website data: disk full"));
}

TEST_F(SignIn, AClearingTheMainLoopNeverRanEndsTheWaitWithAWarning) {
  PortalSite dropped;
  dropped.clear_data = [](std::function<void(Status)>) {};  // never called
  testing::run_task(runtime, [&]() { return clear_portal_data(dropped); });
  EXPECT_TRUE(log.contains("the portal's browsing data was not cleared: the main loop had ended"));
}

// With no keyring (a session bus on which nothing provides the Secret
// Service), a sign-in works for the run, and the user is told once that it
// lasts only until the program quits.
TEST(SignInWithoutAKeyring, TheUserIsToldOnceThatTheSignInLastsUntilQuit) {
  if (!in_private_desktop()) GTEST_SKIP() << "needs the private desktop session";
  // Up before any thread of the test's own: it forks a watcher of the bus.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  {
    Notices& notices = capture_notices();
    auto token = load_token_store();
    Runtime runtime{1, 1};
    auto channel = make_command_channel(runtime.executor());
    SignInParts parts{*token, runtime.blocking(), channel.first, {}};
    const std::vector<std::optional<std::string>> steps = {"tok-first", "tok-second", std::nullopt,
                                                           "tok-third"};
    for (const auto& value : steps) {
      SCOPED_TRACE(value.value_or("none"));
      EXPECT_EQ(testing::run_task(runtime, [&] { return text_of(set_auth_token(parts, value)); }),
                "null");
      EXPECT_EQ(token->current_token(), value);
    }
    EXPECT_EQ(notices.all(), std::vector<std::string>{std::string(kSignInNotKeptTitle) + " / " +
                                                      kSignInNotKeptBody});
  }
  g_test_dbus_stop(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace tessavon::shell
