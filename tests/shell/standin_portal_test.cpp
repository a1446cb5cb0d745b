// The stand-in service's portal pages as `make run` shows them, in real
// WebKitGTK in the portal view with the program's scripts: signed out it
// offers the sign-in, signed in it shows the account and the meetings it
// recorded, each opening its report; every page tells the program at once
// that it has no companion bar of its own (at its load, and again whenever
// the program asks), and when its first screen is drawn.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "shell/page_shell.hpp"
#include "shell/portal_policy.hpp"
#include "shell/portal_scripts.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/meetings.hpp"
#include "standin/portal_pages.hpp"
#include "standin/standin.hpp"
#include "support/page_wait.hpp"

namespace tessavon::shell {
namespace {

using testing::js;
using testing::load;
using testing::spin_until;

struct PortalWorld {
  standin::Server portal;
  standin::Server outside{[] {
    standin::ServerOptions options;
    options.address = "127.0.0.2";
    return options;
  }()};
  standin::Meetings meetings{[](const std::string&) {}};
  Runtime runtime{1, 1};
  std::optional<context::AppContext> app;
  CommandBodies commands;
  std::unique_ptr<PageShell> shell;
  std::mutex lock;
  std::vector<std::string> calls;    // "companion_bar false", "portal_ready"
  std::optional<std::string> token;  // the program's sign-in
  platform::WebView* view = nullptr;

  PortalWorld() {
    meetings.serve(portal);
    standin::serve_portal_pages(portal, outside);
    auto built = context::build_app_context(portal.origin());
    if (!built) throw std::runtime_error(built.error());
    app.emplace(std::move(built.value()));
    commands = CommandBodies(runtime.executor());
    commands.add(sync_command("companion_bar"), [this](const CommandArgs& args) -> Answer {
      note(std::string("companion_bar ") + (args.flag("standing") ? "true" : "false"));
      return std::string("null");
    });
    commands.add(sync_command("portal_ready"), [this](const CommandArgs&) -> Answer {
      note("portal_ready");
      return std::string("null");
    });
    commands.add(sync_command("get_auth_token"), [this](const CommandArgs&) -> Answer {
      std::lock_guard guard(lock);
      return token ? nlohmann::json(*token).dump() : std::string("null");
    });
    shell = std::make_unique<PageShell>(platform::page_host(), *app, commands);
    shell->start();
    auto& host = platform::page_host();
    host.open_window({kMainWindow, "Tessavon", 800, 600, true});
    view = host.add_view(kMainWindow, kPortalView, platform::ViewKind::remote);
    add_portal_scripts(*view, portal_host(portal.origin()));
  }

  void note(std::string call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard guard(lock);
    return std::exchange(calls, {});
  }
  void sign_in(std::optional<std::string> value) {
    std::lock_guard guard(lock);
    token = std::move(value);
  }
  std::string at(const std::string& path) { return portal.origin() + path; }
};

PortalWorld* portal_world = nullptr;

class StandinPortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (portal_world != nullptr) return;
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    portal_world = new PortalWorld();  // lives to the end of the process, as WebKit does
  }
  static platform::WebView* view() { return portal_world->view; }

  // Loads `path` and waits for the page's word to the program.
  static void open(const std::string& path) {
    portal_world->taken();
    ASSERT_TRUE(load(view(), portal_world->at(path))) << path;
    std::vector<std::string> calls;
    ASSERT_TRUE(spin_until([&] {
      for (auto& call : portal_world->taken()) calls.push_back(std::move(call));
      return calls.size() >= 2;
    })) << path;
    EXPECT_EQ(calls, (std::vector<std::string>{"companion_bar false", "portal_ready"})) << path;
  }
};

// What the page shows: its sections, the sign-in link, the meetings' links.
constexpr const char* kShown = R"JS(
  const hidden = (id) => { const e = document.getElementById(id); return e ? e.hidden : null; };
  return [hidden("signed-out"), hidden("signed-in"),
          Array.from(document.querySelectorAll("main a"), (a) => [a.textContent, a.pathname]),
          (document.getElementById("account") || {}).textContent || null];)JS";

TEST_F(StandinPortal, TheDashboardOffersTheSignInOrShowsTheAccountsMeetings) {
  struct Case {
    std::optional<std::string> token;
    bool meeting;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false,
       R"([false,true,[["Sign in","/login"]],"Signed in as newcomer@tessavon.example"])"},
      {"tok-1", false,
       R"([true,false,[["Sign in","/login"]],"Signed in as newcomer@tessavon.example"])"},
      {std::nullopt, true,
       R"([false,true,[["Sign in","/login"],["Design review","/post-meeting/ID"]],"Signed in as newcomer@tessavon.example"])"},
      {"tok-1", true,
       R"([true,false,[["Sign in","/login"],["Design review","/post-meeting/ID"]],"Signed in as newcomer@tessavon.example"])"},
  };
  std::string id;
  for (const auto& c : cases) {
    if (c.meeting && id.empty()) {
      // A recording's start, as the program asks for it.
      ASSERT_TRUE(load(view(), portal_world->at("/history")));
      const auto started = nlohmann::json::parse(js(view(), R"JS(
        const answer = await fetch("/v1/live/start", {method: "POST",
          headers: {"Content-Type": "application/json"},
          body: JSON.stringify({title: "Design review", app: "zoom"})});
        return await answer.json();)JS"));
      id = started.at("session_id");
    }
    portal_world->sign_in(c.token);
    open("/dashboard");
    std::string shown = c.shown;
    if (const auto at = shown.find("/ID"); at != std::string::npos) shown.replace(at + 1, 2, id);
    EXPECT_EQ(js(view(), kShown), shown) << c.token.value_or("signed out");
  }
  ASSERT_FALSE(id.empty());

  // The meeting's link opens its report; the meetings' page lists it too.
  ASSERT_EQ(js(view(), "document.querySelector('#meeting-list a').click(); return true;"), "true");
  ASSERT_TRUE(spin_until([&] {
    return js(view(), "return [location.pathname, document.readyState];") ==
           nlohmann::json::array({"/post-meeting/" + id, "complete"}).dump();
  }));
  EXPECT_EQ(js(view(), "return document.getElementById('title').textContent;"),
            "\"Design review\"");
  open("/history");
  EXPECT_EQ(js(view(), "return document.querySelector('#meeting-list a').pathname;"),
            "\"/post-meeting/" + id + "\"");
}

// The program tells the portal "focus" when a recording starts and ends: a
// page that lists the meetings shows the new one without being reloaded.
TEST_F(StandinPortal, AListOfTheMeetingsIsBroughtUpToDateOnTheProgramsFocus) {
  portal_world->sign_in("tok-1");
  for (const std::string path : {"/history", "/dashboard"}) {
    open(path);
    (void)js(view(), "window.__notReloaded = true; return true;");
    const std::string title = "Stand-up on " + path;
    // A recording starts, as the program asks for it.
    const std::string start =
        "const answer = await fetch('/v1/live/start', {method: 'POST', headers: "
        "{'Content-Type': 'application/json'}, body: JSON.stringify({title: " +
        nlohmann::json(title).dump() + ", app: 'zoom'})}); return answer.ok;";
    ASSERT_EQ(js(view(), start), "true");
    const std::string listed =
        "return Array.from(document.querySelectorAll('#meeting-list a'), (a) => "
        "a.textContent).includes(" +
        nlohmann::json(title).dump() + ");";
    EXPECT_EQ(js(view(), listed), "false") << path;
    // As the program's portal focus says it.
    (void)js(view(), "window.dispatchEvent(new Event('focus')); return true;");
    EXPECT_TRUE(spin_until([&] { return js(view(), listed) == "true"; })) << path;
    EXPECT_EQ(js(view(), "return window.__notReloaded === true;"), "true") << path;
  }
}

TEST_F(StandinPortal, TheAddressesTheProgramOpensArePagesOfThePortal) {
  // "Open Meetings", "Open report" with a line of the transcript, the notes,
  // and a report this stand-in does not know (a page, not an error's JSON).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/history", "Meetings"},
      {"/post-meeting/standin-gone-1?tab=transcript&line=3", "No such meeting"},
      {"/post-meeting/standin-gone-1/space", "No such meeting"},
      {"/", "Welcome to Tessavon"},
  };
  for (const auto& [path, heading] : cases) {
    open(path);
    EXPECT_EQ(js(view(), "return document.querySelector('main h1').textContent;"),
              nlohmann::json(heading).dump())
        << path;
  }
}

// The program asks again each time its recorder panel closes (the status
// strip would stay away until a grace ran out): every page answers at once.
TEST_F(StandinPortal, EveryPageAnswersTheProgramsBarQuestionAtOnce) {
  for (const std::string path :
       {"/dashboard", "/history", "/post-meeting/standin-gone-1", "/login"}) {
    open(path);
    for (int ask = 0; ask < 2; ++ask) {
      // As window "main" asks it.
      (void)js(view(), "window.dispatchEvent(new Event('tessavon-desktop-ask-bar')); return true;");
      std::vector<std::string> calls;
      EXPECT_TRUE(spin_until([&] {
        for (auto& call : portal_world->taken()) calls.push_back(std::move(call));
        return !calls.empty();
      })) << path;
      EXPECT_EQ(calls, std::vector<std::string>{"companion_bar false"}) << path;
    }
  }
}

}  // namespace
}  // namespace tessavon::shell
