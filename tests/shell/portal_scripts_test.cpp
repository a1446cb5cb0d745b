// The scripts the program puts into the portal, in real WebKitGTK against
// the stand-in portal: the website's look told through `set_theme`,
// recording pages turned into opening the recorder, nothing for other hosts
// or frames. And the host guard and the theme commands alone.

#include "shell/portal_scripts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "build_config.hpp"
#include "context/app_context.hpp"
#include "shell/page_shell.hpp"
#include "shell/portal_policy.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/portal_pages.hpp"
#include "standin/standin.hpp"
#include "support/page_wait.hpp"
#include "support/recorded_events.hpp"

namespace tessavon::shell {
namespace {

using namespace std::chrono_literals;
using testing::js;
using testing::load;
using testing::spin_until;

using Events = testing::RecordedEvents;

// ---- alone -------------------------------------------------------------------

TEST(HostGuard, AnyHostStaysInsideItsStringLiteral) {
  for (std::string host : {"portal.example", "[::1]", "a\"b</script>\\\n\u2028c"}) {
    const std::string guarded = only_on_portal_host(host, "run();");
    const std::string head = "(() => { if (location.hostname !== ";
    const std::string tail = ") return; run(); })()";
    ASSERT_EQ(guarded.substr(0, head.size()), head) << guarded;
    ASSERT_GE(guarded.size(), head.size() + tail.size());
    ASSERT_EQ(guarded.substr(guarded.size() - tail.size()), tail) << guarded;
    const std::string literal =
        guarded.substr(head.size(), guarded.size() - head.size() - tail.size());
    // One JSON string that reads back as the host, with no raw line break.
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), host);
    EXPECT_EQ(literal.find('\n'), std::string::npos);
  }
}

TEST(WebsiteLook, RacingCallsAnnounceEachChangeOnce) {
  std::atomic<bool> dark{false};
  Events events;
  EXPECT_EQ(get_theme(dark).value(), "false");
  EXPECT_EQ(set_theme(dark, events, false).value(), "null");
  EXPECT_TRUE(events.all().empty());
  auto race = [&](auto value_of) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 100; ++i) {
      threads.emplace_back([&, i] { (void)set_theme(dark, events, value_of(i)); });
    }
    for (auto& t : threads) t.join();
  };
  race([](int) { return true; });
  EXPECT_EQ(events.all(), std::vector<std::string>{"theme-changed true"});
  EXPECT_EQ(get_theme(dark).value(), "true");
  race([](int) { return false; });
  EXPECT_EQ(events.all(), (std::vector<std::string>{"theme-changed true", "theme-changed false"}));
  // Mixed: every announcement is a change, so they alternate in count and
  // end at the value left.
  race([](int i) { return i % 2 == 0; });
  int trues = 0;
  int falses = 0;
  for (const auto& e : events.all()) (e == "theme-changed true" ? trues : falses)++;
  EXPECT_EQ(trues - falses, dark.load() ? 1 : 0);
}

// ---- in WebKitGTK --------------------------------------------------------------

// One page host per process, as in the program: the shell with the stand-in
// as the service's origin, window "main" with web view "portal" and its
// scripts, and command bodies that note what the website asked.
struct ScriptsWorld {
  standin::Server portal;
  standin::Server outside{[] {
    standin::ServerOptions options;
    options.address = "127.0.0.2";  // another site on this computer
    return options;
  }()};
  Runtime runtime{1, 1};
  std::optional<context::AppContext> app;
  CommandBodies commands;
  std::unique_ptr<PageShell> shell;
  std::atomic<bool> website_dark{false};
  Events events;
  std::mutex lock;
  std::vector<std::string> calls;  // "set_theme true", "open_recorder"
  platform::WebView* view = nullptr;

  ScriptsWorld() {
    standin::serve_portal_pages(portal, outside);
    auto built = context::build_app_context(portal.origin());
    if (!built) throw std::runtime_error(built.error());
    app.emplace(std::move(built.value()));
    commands = CommandBodies(runtime.executor());
    commands.add(sync_command("set_theme"), [this](const CommandArgs& args) {
      note(std::string("set_theme ") + (args.flag("dark") ? "true" : "false"));
      return set_theme(website_dark, events, args.flag("dark"));
    });
    commands.add(async_command("open_recorder"), [this](CommandArgs) -> asio::awaitable<Answer> {
      note("open_recorder");
      co_return std::string("null");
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
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return calls;
  }
  std::size_t count(const std::string& call) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  std::string at(const std::string& path) { return portal.origin() + path; }
};

ScriptsWorld* scripts_world = nullptr;

class PortalScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (scripts_world != nullptr) return;
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    scripts_world = new ScriptsWorld();  // lives to the end of the process, as WebKit does
  }
  static platform::WebView* view() { return scripts_world->view; }
};

TEST_F(PortalScripts, TheWebsitesLookIsToldOnlyWhenItChanges) {
  ASSERT_TRUE(load(view(), scripts_world->at("/theme")));
  // The first look: light, once it has lasted.
  ASSERT_TRUE(spin_until([] { return scripts_world->all().size() == 1; }));
  EXPECT_EQ(scripts_world->all(), std::vector<std::string>{"set_theme false"});
  // The page notes when it tells, as the bridge carries each call.
  ASSERT_EQ(js(view(), R"JS(
    window.told = [];
    document.addEventListener("tessavon-invoke", (event) => {
      const call = JSON.parse(event.detail);
      if (call.c === "set_theme") window.told.push([call.a.dark, performance.now()]);
    });
    const root = document.documentElement;
    root.setAttribute("data-theme", "dark");
    await new Promise((r) => setTimeout(r, 20));
    root.setAttribute("data-theme", "dark");    // the same look again
    await new Promise((r) => setTimeout(r, 20));
    root.setAttribute("data-theme", "Dark");    // another case is light
    window.lastChange = performance.now();
    return true;)JS"),
            "true");
  ASSERT_TRUE(spin_until([] { return scripts_world->all().size() == 3; }));
  EXPECT_EQ(scripts_world->all(),
            (std::vector<std::string>{"set_theme false", "set_theme true", "set_theme false"}));
  const auto told = nlohmann::json::parse(js(view(), "return [window.told, window.lastChange];"));
  ASSERT_EQ(told[0].size(), 2u) << told;
  EXPECT_EQ(told[0][0][0], true);
  EXPECT_EQ(told[0][1][0], false);
  // Light is told only once it has lasted 200 ms.
  EXPECT_GE(told[0][1][1].get<double>() - told[1].get<double>(), 195.0) << told;
  EXPECT_EQ(scripts_world->website_dark.load(), false);
  EXPECT_EQ(scripts_world->events.all(),
            (std::vector<std::string>{"theme-changed true", "theme-changed false"}));

  // The dark switch on the page, then light within 200 ms: dark only, and
  // light after it has lasted.
  ASSERT_EQ(js(view(), R"JS(
    document.getElementById("dark").click();
    await new Promise((r) => setTimeout(r, 30));
    document.getElementById("dark").click();
    return document.documentElement.hasAttribute("data-theme");)JS"),
            "false");
  ASSERT_TRUE(spin_until([] { return scripts_world->all().size() == 5; }));
  EXPECT_EQ(scripts_world->all()[3], "set_theme true");
  EXPECT_EQ(scripts_world->all()[4], "set_theme false");
}

TEST_F(PortalScripts, LoadingARecordingPageLeavesTheDashboardAndOpensTheRecorder) {
  view()->navigate(scripts_world->at("/live/x"));
  ASSERT_TRUE(spin_until([] { return scripts_world->count("open_recorder") == 1; }));
  EXPECT_EQ(js(view(), "return [location.pathname, document.body.textContent];"),
            R"(["/dashboard","live"])");
  EXPECT_EQ(view()->url(), scripts_world->at("/dashboard"));
}

TEST_F(PortalScripts, APlainClickOnARecordingLinkOpensTheRecorderInstead) {
  ASSERT_TRUE(load(view(), scripts_world->at("/theme")));
  // The page's own listener on each link notes the clicks that reach it and
  // keeps them from navigating.
  const std::string setup = R"JS(
    window.reached = [];
    for (const a of document.querySelectorAll("a")) {
      a.addEventListener("click", (event) => {
        window.reached.push(a.id + (event.defaultPrevented ? " prevented" : ""));
        event.preventDefault();
      });
    })JS";
  ASSERT_EQ(js(view(), setup + "; return true;"), "true");
  struct Case {
    const char* target;
    const char* event;  // MouseEvent options
    bool intercepted;
  } cases[] = {
      {"inside", "{}", true},
      {"live", "{}", true},
      {"live", "{ metaKey: true }", false},
      {"live", "{ ctrlKey: true }", false},
      {"live", "{ shiftKey: true }", false},
      {"live", "{ altKey: true }", false},
      {"live", "{ button: 1 }", false},
      {"elsewhere", "{}", false},
  };
  std::size_t opened = scripts_world->count("open_recorder");
  for (const auto& c : cases) {
    const std::string click = std::string("window.reached = []; document.getElementById('") +
                              c.target +
                              "').dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: "
                              "true, cancelable: true }, " +
                              c.event + "))); return window.reached;";
    const std::string reached = js(view(), click);
    if (c.intercepted) {
      ++opened;
      EXPECT_EQ(reached, "[]") << c.target << " " << c.event;
      ASSERT_TRUE(spin_until([&] { return scripts_world->count("open_recorder") == opened; }));
    } else {
      EXPECT_NE(reached, "[]") << c.target << " " << c.event;
      EXPECT_EQ(reached.find("prevented"), std::string::npos) << reached;
    }
  }
  EXPECT_EQ(js(view(), "return location.pathname;"), "\"/theme\"");
  EXPECT_EQ(scripts_world->count("open_recorder"), opened);
}

TEST_F(PortalScripts, TheWebsitesOwnRoutingToARecordingPageStepsBack) {
  ASSERT_TRUE(load(view(), scripts_world->at("/theme")));
  ASSERT_EQ(js(view(), "history.pushState({ step: 1 }, '', '/plain'); return true;"), "true");
  const auto before = scripts_world->count("open_recorder");
  ASSERT_EQ(js(view(), "history.pushState({}, '', '/live'); return location.pathname;"),
            "\"/live\"");
  ASSERT_TRUE(spin_until([&] { return scripts_world->count("open_recorder") == before + 1; }));
  ASSERT_TRUE(spin_until([] { return js(view(), "return location.pathname;") == "\"/plain\""; }));
  EXPECT_EQ(js(view(), "return history.state;"), R"({"step":1})");
  // A step onto another page of the site is left alone.
  ASSERT_EQ(js(view(), "history.replaceState(null, '', '/livestock'); return true;"), "true");
  EXPECT_EQ(js(view(), "await new Promise((r) => setTimeout(r, 0)); return location.pathname;"),
            "\"/livestock\"");
  EXPECT_EQ(scripts_world->count("open_recorder"), before + 1);
}

TEST_F(PortalScripts, OnlyThePortalHostsTopFrameIsTold) {
  ASSERT_TRUE(load(view(), scripts_world->at("/theme")));
  EXPECT_EQ(js(view(),
               "return [Object.keys(window.__TESSAVON_DESKTOP__), "
               "Object.values(window.__TESSAVON_DESKTOP__)];"),
            std::string(R"([["version","tokenStore","updateNotice","connectHandoff","firstScreen",)"
                        R"("signInHandoff","companionBar"],[")") +
                build::kVersion + R"(",true,true,true,true,true,true]])");
  // A frame of the same site.
  ASSERT_TRUE(spin_until([] {
    return js(view(),
              "const d = document.getElementById('frame').contentDocument;"
              "return !!d && d.readyState === 'complete' && "
              "d.body.textContent.includes('plain');") == "true";
  }));
  EXPECT_EQ(js(view(),
               "return typeof document.getElementById('frame').contentWindow."
               "__TESSAVON_DESKTOP__;"),
            "\"undefined\"");
  // Another host.
  ASSERT_TRUE(load(view(), scripts_world->outside.origin() + "/page"));
  EXPECT_EQ(js(view(), "return typeof window.__TESSAVON_DESKTOP__;"), "\"undefined\"");
}

TEST_F(PortalScripts, AGuardedScriptRunsOnlyOnItsHostAndAHostileHostBreaksNothing) {
  ASSERT_TRUE(load(view(), scripts_world->at("/plain")));
  const std::string hostile = "127.0.0.1\"); window.broken = true; (\"</script>\\";
  EXPECT_EQ(js(view(), only_on_portal_host(hostile, "window.ran = 'hostile';") +
                           "; return [typeof window.ran, typeof window.broken];"),
            R"(["undefined","undefined"])");
  EXPECT_EQ(js(view(), only_on_portal_host(portal_host(scripts_world->portal.origin()),
                                           "window.ran = 'portal';") +
                           "; return window.ran;"),
            "\"portal\"");
}

TEST_F(PortalScripts, ADressedPageIsDarkBeforeItsOwnScripts) {
  auto* panel = platform::page_host().add_view(kMainWindow, "panel", platform::ViewKind::page);
  dress(*panel);
  ASSERT_TRUE(load(panel, scripts_world->at("/plain")));
  EXPECT_EQ(js(panel, "return window.__TESSAVON_THEME__;"), "\"dark\"");
}

}  // namespace
}  // namespace tessavon::shell
