// The live-coaching window: where it stands, which meeting ids it takes,
// where each navigation in it goes, and in WebKitGTK against the stand-in's
// portal: one load for the same meeting, a navigation for another, and
// another site to a stub browser.

#include "shell/windows/coach_window.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "build_config.hpp"
#include "context/app_context.hpp"
#include "platform/web_view.hpp"
#include "shell/page_shell.hpp"
#include "shell/portal_policy.hpp"
#include "shell/portal_scripts.hpp"
#include "standin/standin.hpp"
#include "support/fake_clock.hpp"
#include "support/page_wait.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::shell {
namespace {

using platform::Monitor;
using platform::PixelRect;
using testing::js;
using testing::spin_until;
using Way = CoachRoute::Way;

TEST(CoachPlacement, BesideTheCallAboveTheBarAtLeast560High) {
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    CoachPlace expected;
  };
  const PixelRect screen{0, 0, 1440, 900};
  const std::vector<Case> cases = {
      {"below a 25-point panel", {{"", screen, {0, 25, 1440, 875}, 1, true}}, {1024, 41, 400, 771}},
      {"the same at scale 2",
       {{"", {0, 0, 2880, 1800}, {0, 50, 2880, 1750}, 2, true}},
       {1024, 41, 400, 771}},
      {"a low work area", {{"", screen, {0, 0, 1440, 600}, 1, true}}, {1024, 16, 400, 560}},
      {"no monitor", {}, {900, 16, 400, 760}},
  };
  for (const auto& c : cases) EXPECT_EQ(coach_placement(c.monitors), c.expected) << c.name;
}

TEST(CoachMeeting, TakesLettersDigitsDashesAndUnderscoresUpTo64) {
  EXPECT_TRUE(is_coach_meeting_id("a_b-C9"));
  EXPECT_TRUE(is_coach_meeting_id(std::string(64, 'x')));
  EXPECT_FALSE(is_coach_meeting_id(std::string(65, 'x')));
  EXPECT_FALSE(is_coach_meeting_id(""));
  for (const char* bad : {"a/b", "a b", "..", "a?b", "é"}) EXPECT_FALSE(is_coach_meeting_id(bad));
}

TEST(CoachRoutes, MeetingPagesStayTheSitesOtherPagesGoToMainTheRestToTheBrowser) {
  const std::string host = "portal.example";
  struct Case {
    const char* url;
    CoachRoute expected;
  };
  const std::vector<Case> cases = {
      {"about:blank", {Way::show, {}}},
      {"https://portal.example/meeting/x", {Way::show, {}}},
      {"https://PORTAL.Example/meeting/x/notes", {Way::show, {}}},
      {"http://portal.example/meeting/x", {Way::show, {}}},
      {"https://portal.example/meeting/", {Way::main, "/meeting/"}},
      {"https://portal.example/post-meeting/x?tab=t#l", {Way::main, "/post-meeting/x?tab=t#l"}},
      {"https://portal.example", {Way::main, "/"}},
      {"https://elsewhere.example/meeting/x", {Way::browser, {}}},
      {"https://portal.example.evil/meeting/x", {Way::browser, {}}},
      {"javascript:alert(1)", {Way::browser, {}}},
      {"file:///etc/passwd", {Way::browser, {}}},
      {"not an address", {Way::browser, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(coach_route(c.url, host), c.expected) << c.url;
}

// ---- in WebKitGTK ------------------------------------------------------------

// One coach per process, as in the program.
struct CoachWorld {
  testing::TempDir dir;
  standin::Server portal;
  standin::Server outside{[] {
    standin::ServerOptions options;
    options.address = "127.0.0.2";
    return options;
  }()};
  Runtime runtime{1, 1};
  std::optional<context::AppContext> app;
  CommandBodies commands{runtime.executor()};
  std::unique_ptr<PageShell> pages;
  StatusBlock status{initial_snapshot("")};
  std::vector<std::string> to_main;
  // A 1440 x 900 screen below a 25-point panel.
  std::vector<Monitor> monitors{{"", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 1, true}};
  testing::FakeClock clock;
  std::unique_ptr<CoachWindow> coach;

  CoachWorld() {
    // A stub browser that notes each address it is handed.
    const auto bin = dir / "bin";
    testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" +
                                              (dir / "opened").string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    outside.always("GET", "/away", {200, {{"Content-Type", "text/html"}}, "<p>away</p>"});
    auto built = context::build_app_context(portal.origin());
    if (!built) throw std::runtime_error(built.error());
    app.emplace(std::move(built.value()));
    pages = std::make_unique<PageShell>(platform::page_host(), *app, commands);
    pages->start();
    status.change([](RecorderSnapshot& b) {
      b.phase = RecorderPhase::Recording;
      b.session_id = "m1";
      b.live_coaching = true;
    });
    CoachWindow::Parts parts;
    parts.host = &platform::page_host();
    parts.status = &status;
    parts.origin = [this] { return portal.origin(); };
    parts.show_portal = [this](std::string path) { to_main.push_back(std::move(path)); };
    parts.monitors = [this] { return monitors; };
    parts.clock = &clock;
    coach = std::make_unique<CoachWindow>(std::move(parts));
  }
  platform::WebView* view() { return platform::page_host().find_view(kCoachWindow, kCoachView); }
  std::size_t loads(const std::string& path) { return portal.received(path).size(); }
  std::string opened() { return testing::read_file(dir / "opened"); }
};

CoachWorld* coach_world = nullptr;

class Coach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    if (coach_world == nullptr) coach_world = new CoachWorld();  // lives as long as WebKit
  }
  void TearDown() override { coach_world->coach->close_now(); }
  // Whether the page at `path` has loaded. The web view names an address as
  // soon as its load starts, while the document before it (at first the empty
  // one) still answers: the document's own address is the one that counts.
  static bool shows(const std::string& path) {
    const std::string loaded =
        "[" + nlohmann::json(coach_world->portal.origin() + path).dump() + ",\"complete\"]";
    return spin_until([&] {
      auto* view = coach_world->view();
      return view != nullptr && js(view, "return [location.href, document.readyState]") == loaded;
    });
  }
};

TEST_F(Coach, OneLoadForTheSameMeetingANavigationForAnother) {
  CoachWorld& w = *coach_world;
  w.coach->open_now();
  ASSERT_TRUE(shows("/meeting/m1"));
  EXPECT_EQ(w.loads("/meeting/m1"), 1u);
  EXPECT_EQ(w.coach->meeting(), "m1");
  w.coach->open_now();
  EXPECT_EQ(js(w.view(), "return 1"), "1");
  EXPECT_EQ(w.loads("/meeting/m1"), 1u) << "the same meeting was loaded again";

  w.status.change([](RecorderSnapshot& b) { b.session_id = "m_2"; });
  w.coach->open_now();
  ASSERT_TRUE(shows("/meeting/m_2"));
  EXPECT_EQ(w.coach->meeting(), "m_2");

  // Live coaching off: nothing opens.
  w.coach->close_now();
  w.status.change([](RecorderSnapshot& b) { b.live_coaching = false; });
  w.coach->open_now();
  EXPECT_FALSE(platform::page_host().has_window(kCoachWindow));
  w.status.change([](RecorderSnapshot& b) {
    b.live_coaching = true;
    b.session_id = "m1";
  });
}

TEST_F(Coach, AnotherSiteGoesToTheBrowser) {
  CoachWorld& w = *coach_world;
  w.coach->open_now();
  ASSERT_TRUE(shows("/meeting/m1"));
  const std::string away = w.outside.origin() + "/away";
  (void)js(w.view(), "location.href = '" + away + "'; return 1");
  EXPECT_TRUE(spin_until([&] { return w.opened().find(away) != std::string::npos; }));
}

TEST_F(Coach, StandsBesideTheCallAsItsPlacementSays) {
  CoachWorld& w = *coach_world;
  w.coach->open_now();
  ASSERT_TRUE(shows("/meeting/m1"));
  auto& host = platform::page_host();
  const CoachPlace place = coach_placement(w.monitors);
  EXPECT_TRUE(spin_until([&] {
    const auto at = host.window_position(kCoachWindow);
    return at && std::pair{at->x, at->y} == std::pair{place.x, place.y};
  })) << place.x
      << "," << place.y;
  EXPECT_EQ(host.window_size(kCoachWindow), (std::pair{place.width, place.height}));
  EXPECT_TRUE(host.window_visible(kCoachWindow));
}

TEST_F(Coach, TheWebsiteIsToldOnlyInTheTopFrameOfThePortalHost) {
  CoachWorld& w = *coach_world;
  w.coach->open_now();
  ASSERT_TRUE(shows("/meeting/m1"));
  EXPECT_EQ(js(w.view(),
               "const d = window.__TESSAVON_DESKTOP__;"
               "return d && [Object.keys(d), Object.values(d)];"),
            std::string(R"([["version","tokenStore","updateNotice"],[")") + build::kVersion +
                R"(",true,true]])");
  // The meeting page's frame, of the same site.
  ASSERT_TRUE(spin_until([&] {
    return js(w.view(),
              "const d = document.getElementById('frame').contentDocument;"
              "return !!d && d.readyState === 'complete' && "
              "d.body.textContent.includes('frame');") == "true";
  }));
  EXPECT_EQ(
      js(w.view(),
         "return typeof document.getElementById('frame').contentWindow.__TESSAVON_DESKTOP__;"),
      "\"undefined\"");
  // The same script on a page of another host does nothing.
  auto& host = platform::page_host();
  host.open_window({"probe", "probe", 300, 200, false});
  auto* probe = host.add_view("probe", "probe", platform::ViewKind::remote);
  ASSERT_NE(probe, nullptr);
  probe->add_init_script(coach_init_script(portal_host(w.portal.origin())));
  ASSERT_TRUE(testing::load(probe, w.outside.origin() + "/away"));
  EXPECT_EQ(js(probe, "return typeof window.__TESSAVON_DESKTOP__;"), "\"undefined\"");
  ASSERT_TRUE(testing::load(probe, w.portal.origin() + "/meeting/m1/frame"));
  EXPECT_EQ(js(probe, "return typeof window.__TESSAVON_DESKTOP__;"), "\"object\"");
  host.close_window("probe");
}

// The website's own route changes: within the meeting it stays; off it, the
// page goes to window "main" whole (path, query and fragment) and the coach
// closes.
TEST_F(Coach, ARouteChangeOffTheMeetingOpensMainThereAndClosesTheCoach) {
  CoachWorld& w = *coach_world;
  struct Case {
    const char* script;
    const char* to_main;  // none: it stays
  };
  const std::vector<Case> cases = {
      {"history.pushState({}, '', '/meeting/m1/notes')", nullptr},
      {"history.replaceState({}, '', '/meeting/m1?tab=2#now')", nullptr},
      {"history.pushState({}, '', '/post-meeting/m1?tab=t#l')", "/post-meeting/m1?tab=t#l"},
      {"history.replaceState(null, '', '/meetings?page=2')", "/meetings?page=2"},
      {"history.pushState({}, '', '/meeting/')", "/meeting/"},
      // Back onto a page the website left unwrapped.
      {"const push = (p) => History.prototype.pushState.call(history, {}, '', p);"
       "push('/meetings?from=back'); push('/meeting/m1/y'); history.back()",
       "/meetings?from=back"},
  };
  for (const auto& c : cases) {
    w.to_main.clear();
    w.coach->open_now();
    ASSERT_TRUE(shows("/meeting/m1")) << c.script;
    const std::size_t loads = w.loads("/meeting/m1");
    ASSERT_EQ(js(w.view(), std::string(c.script) + "; return 1"), "1") << c.script;
    if (c.to_main == nullptr) {
      // Two turns later the page is still the one it was.
      EXPECT_EQ(js(w.view(),
                   "await new Promise((r) => setTimeout(r, 0));"
                   "await new Promise((r) => setTimeout(r, 0)); return 1"),
                "1");
      EXPECT_TRUE(platform::page_host().has_window(kCoachWindow)) << c.script;
      EXPECT_EQ(w.loads("/meeting/m1"), loads) << c.script;
      EXPECT_TRUE(w.to_main.empty()) << c.script;
    } else {
      EXPECT_TRUE(spin_until([&] { return !w.to_main.empty(); })) << c.script;
      EXPECT_EQ(w.to_main, std::vector<std::string>{c.to_main}) << c.script;
      EXPECT_TRUE(spin_until([] { return !platform::page_host().has_window(kCoachWindow); }))
          << c.script;
      EXPECT_EQ(w.coach->meeting(), std::nullopt);
    }
    w.coach->close_now();
  }
}

// The meeting page's own links: within the meeting it stays; the report
// opens in window "main" with its query and fragment, as does the list of
// meetings ("/meeting/" alone), and the coach closes.
TEST_F(Coach, ALinkOffTheMeetingOpensMainWithItsQueryAndFragment) {
  CoachWorld& w = *coach_world;
  struct Case {
    const char* link;
    const char* to_main;  // none: it stays
  };
  const std::vector<Case> cases = {
      {"notes", nullptr},
      {"report", "/post-meeting/m1?tab=summary#top"},
      {"list", "/meeting/"},
  };
  for (const auto& c : cases) {
    w.to_main.clear();
    w.coach->open_now();
    ASSERT_TRUE(shows("/meeting/m1")) << c.link;
    (void)js(w.view(), std::string("document.getElementById('") + c.link + "').click(); return 1");
    if (c.to_main == nullptr) {
      EXPECT_TRUE(shows("/meeting/m1/notes"));
      EXPECT_TRUE(w.to_main.empty());
      EXPECT_TRUE(platform::page_host().has_window(kCoachWindow));
    } else {
      EXPECT_TRUE(spin_until([&] { return !w.to_main.empty(); })) << c.link;
      EXPECT_EQ(w.to_main, std::vector<std::string>{c.to_main}) << c.link;
      EXPECT_TRUE(spin_until([] { return !platform::page_host().has_window(kCoachWindow); }))
          << c.link;
    }
    w.coach->close_now();
  }
}

}  // namespace
}  // namespace tessavon::shell
