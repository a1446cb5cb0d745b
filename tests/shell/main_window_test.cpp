// Window "main" in real GTK and WebKitGTK: built where the start says, its
// web views placed by the layout state (the strip under the portal), free to
// shrink to its minimum, closed to the tray with one notice, and a portal
// whose web process dies brought back once a minute at most.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/notify.hpp"
#include "platform/linux/page_host_native.hpp"
#include "platform/main_window.hpp"
#include "shell/close_notice.hpp"
#include "shell/commands/window_bodies.hpp"
#include "shell/main_layout.hpp"
#include "standin/standin.hpp"
#include "support/log_capture.hpp"
#include "support/page_wait.hpp"

namespace tessavon::shell {
namespace {

using testing::js;
using testing::spin_until;

struct Notices final : platform::Notifier {
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard guard(lock);
    said.push_back(title + " / " + body);
  }
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return said;
  }
  std::mutex lock;
  std::vector<std::string> said;
};

// One window "main" per process, as in the program.
struct World {
  standin::Server site;
  testing::LogCapture log;
  LayoutState state;
  WindowLayout layout{state};
  CloseNotice notice;
  Notices* notices = nullptr;
  int closes = 0;
  std::vector<platform::WindowFrame> frames;

  World() {
    auto notifier = std::make_unique<Notices>();
    notices = notifier.get();
    install_notifier(std::move(notifier));
    // Never from a cache: each load of the page reaches the site.
    site.always("GET", "/dashboard",
                {200,
                 {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}},
                 "<!doctype html><p>dashboard</p>"});
    platform::on_main_window_start([] {
      platform::WindowStart start;
      start.width = 1100;
      start.height = 760;
      start.position = std::pair{40, 30};
      return start;
    });
    platform::on_main_window_layout([this] { lay_out_main_window(state); });
    platform::on_main_window_moved(
        [this](const platform::WindowFrame& frame) { frames.push_back(frame); });
    platform::on_main_window_closed([this] {
      ++closes;
      notice.closed();
    });
    platform::show_main_window_at(site.origin() + "/dashboard", true);
  }
};

World* world = nullptr;

GtkWindow* window() {
  return platform::native_window(platform::kMainWindow);
}

WebKitWebView* web_view(const char* label) {
  return platform::native_web_view(platform::kMainWindow, label);
}

GtkAllocation placed(const char* label) {
  GtkAllocation at{};
  gtk_widget_get_allocation(GTK_WIDGET(web_view(label)), &at);
  return at;
}

bool at(const char* label, int x, int y, int width, int height) {
  const GtkAllocation a = placed(label);
  return a.x == x && a.y == y && a.width == width && a.height == height;
}

bool shown(const char* label) {
  return gtk_widget_get_visible(GTK_WIDGET(web_view(label)));
}

std::string describe(const char* label) {
  const GtkAllocation a = placed(label);
  return std::string(label) + " at " + std::to_string(a.x) + "," + std::to_string(a.y) + " " +
         std::to_string(a.width) + "x" + std::to_string(a.height) +
         (shown(label) ? " shown" : " hidden");
}

class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (world != nullptr) return;
    // No GPU under Xvfb; and as root the web process's sandbox cannot start.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    world = new World();  // lives to the end of the process, as WebKit does
  }

  void SetUp() override {
    ASSERT_TRUE(spin_until([] {
      return gtk_widget_get_mapped(GTK_WIDGET(window())) &&
             !world->site.received("/dashboard").empty() &&
             !webkit_web_view_is_loading(web_view(platform::kPortalView));
    }));
  }
};

TEST_F(MainWindow, BuiltAsTheStartSaysWithThePortalSpeakingAsSafariOnLinux) {
  EXPECT_STREQ(gtk_window_get_title(window()), "Tessavon");
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window(), &x, &y);
  gtk_window_get_size(window(), &width, &height);
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 30);
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 760);
  EXPECT_EQ(world->site.received("/dashboard").front().headers.at("user-agent"),
            platform::kPortalUserAgent);
  EXPECT_EQ(js(platform::page_host().find_view(platform::kMainWindow, platform::kPortalView),
               "return navigator.userAgent;"),
            "\"" + std::string(platform::kPortalUserAgent) + "\"");
  GdkRGBA background{};
  webkit_web_view_get_background_color(web_view(platform::kPortalView), &background);
  EXPECT_EQ(background.red + background.green + background.blue + background.alpha, 4.0);
}

TEST_F(MainWindow, TheStripShowsUnderThePortalWhenTheWebsitesBarIsAbsent) {
  // Nothing said: the portal fills the window, the strip is away.
  EXPECT_TRUE(spin_until([] { return at(platform::kPortalView, 0, 0, 1100, 760); }))
      << describe(platform::kPortalView);
  EXPECT_FALSE(shown(platform::kStatusView));

  ASSERT_EQ(companion_bar(world->state, world->layout, false).value(), "null");
  EXPECT_TRUE(spin_until([] {
    return shown(platform::kStatusView) && at(platform::kPortalView, 0, 0, 1100, 720) &&
           at(platform::kStatusView, 0, 720, 1100, 40);
  })) << describe(platform::kPortalView)
      << ", " << describe(platform::kStatusView);
  // The website's page sees the smaller viewport.
  auto* portal = platform::page_host().find_view(platform::kMainWindow, platform::kPortalView);
  EXPECT_TRUE(spin_until([&] { return js(portal, "return innerHeight;") == "720"; }));

  ASSERT_EQ(companion_bar(world->state, world->layout, true).value(), "null");
  EXPECT_TRUE(spin_until([] {
    return !shown(platform::kStatusView) && at(platform::kPortalView, 0, 0, 1100, 760);
  })) << describe(platform::kPortalView);
}

TEST_F(MainWindow, ShrinksToItsMinimumAndLaysOutAfterEachResize) {
  world->state.companion_bar = CompanionBar::not_standing;
  world->layout.lay_out();
  EXPECT_TRUE(spin_until([] { return at(platform::kStatusView, 0, 720, 1100, 40); }));
  const auto before = world->frames.size();
  // Smaller than the minimum: held at 880 by 600, however large the views were.
  gtk_window_resize(window(), 500, 400);
  EXPECT_TRUE(spin_until([] {
    return at(platform::kPortalView, 0, 0, 880, 560) && at(platform::kStatusView, 0, 560, 880, 40);
  })) << describe(platform::kPortalView)
      << ", " << describe(platform::kStatusView);
  gtk_window_resize(window(), 1000, 700);
  EXPECT_TRUE(spin_until([] { return at(platform::kPortalView, 0, 0, 1000, 660); }))
      << describe(platform::kPortalView);
  // Each resize also reached the placement, with the frame as it is now.
  ASSERT_TRUE(spin_until(
      [&] { return world->frames.size() > before && world->frames.back().width == 1000; }));
  EXPECT_EQ(world->frames.back().height, 700);
  EXPECT_FALSE(world->frames.back().maximized);
  EXPECT_FALSE(world->frames.back().minimized);
  EXPECT_EQ(world->frames.back().scale, 1);
  gtk_window_move(window(), 70, 90);
  ASSERT_TRUE(spin_until([&] { return world->frames.back().x == 70; }));
  EXPECT_EQ(world->frames.back().y, 90);
}

TEST_F(MainWindow, ClosingHidesItAndOnlyTheFirstCloseSaysSo) {
  for (int i = 1; i <= 3; ++i) {
    platform::show_main_window(true);
    ASSERT_TRUE(spin_until([] { return gtk_widget_get_mapped(GTK_WIDGET(window())); }));
    gtk_window_close(window());
    ASSERT_TRUE(spin_until([&] { return world->closes == i; }));
    EXPECT_FALSE(platform::main_window_visible());
    EXPECT_NE(platform::native_window(platform::kMainWindow), nullptr);
  }
  EXPECT_EQ(world->notices->all(),
            std::vector<std::string>{"Tessavon is still running / It stays in the system tray to "
                                     "catch your calls. Quit from there when you want it gone."});
  // Shown again, it is where it was, at its page.
  platform::show_main_window(true);
  EXPECT_TRUE(spin_until([] { return platform::main_window_visible(); }));
  EXPECT_NE(webkit_web_view_get_uri(web_view(platform::kPortalView)), nullptr);
}

TEST_F(MainWindow, APortalWhoseProcessDiesIsReloadedAtMostOnceAMinute) {
  auto* portal = web_view(platform::kPortalView);
  const auto loads = world->site.received("/dashboard").size();
  webkit_web_view_terminate_web_process(portal);
  ASSERT_TRUE(spin_until([&] {
    return world->site.received("/dashboard").size() == loads + 1 &&
           !webkit_web_view_is_loading(portal);
  }));
  EXPECT_TRUE(
      world->log.contains("the page of web view portal lost its process (it was ended), "
                          "so it is reloaded"));
  auto* view = platform::page_host().find_view(platform::kMainWindow, platform::kPortalView);
  EXPECT_EQ(js(view, "return document.body.textContent;"), "\"dashboard\"");

  // Again within the minute: left as it is.
  webkit_web_view_terminate_web_process(portal);
  ASSERT_TRUE(spin_until([] { return world->log.contains("again within a minute"); }));
  EXPECT_FALSE(webkit_web_view_is_loading(portal));
  EXPECT_EQ(world->site.received("/dashboard").size(), loads + 1);
}

}  // namespace
}  // namespace tessavon::shell
