// What another window uncovers of window "main" during a recording is drawn
// again at once, under the test desktop, which has no compositor: the X
// server keeps no picture of a covered window, and what shows where another
// window was is what the program draws once it has gone. The screen itself
// is read back (no picture of the window's own is kept for it), so none of
// these runs beside other windows (RUN_SERIAL).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "platform/linux/page_host_native.hpp"
#include "platform/web_view.hpp"
#include "shell/commands/window_commands.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/standin.hpp"
#include "support/page_wait.hpp"
#include "support/x_tools.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#undef Status
#undef None

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using testing::js;
using testing::spin_until;

// The pixels of a part of the screen as the X server shows them now.
struct ScreenPart {
  int x = 0, y = 0, width = 0, height = 0;

  std::vector<guint8> read() const {
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (picture == nullptr) return {};
    std::vector<guint8> rgb;
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const guint8* data = gdk_pixbuf_read_pixels(picture);
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const guint8* p = data + row * stride + column * channels;
        rgb.insert(rgb.end(), p, p + 3);
      }
    }
    g_object_unref(picture);
    return rgb;
  }
  // The share of pixels of `picture` that differ from `other`.
  static double differing(const std::vector<guint8>& picture, const std::vector<guint8>& other) {
    if (picture.size() != other.size() || picture.empty()) return 1.0;
    long differ = 0;
    for (std::size_t at = 0; at < picture.size(); at += 3) {
      differ += picture[at] != other[at] || picture[at + 1] != other[at + 1] ||
                picture[at + 2] != other[at + 2];
    }
    return static_cast<double>(differ) / static_cast<double>(picture.size() / 3);
  }
};

// Another program's window over a part of the screen: an X window of one
// colour, above every other (override-redirect, as a notification's or a
// menu's), gone when this object goes.
class Cover {
 public:
  static constexpr unsigned long kColour = 0xff00ff;
  explicit Cover(const ScreenPart& part) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) throw std::runtime_error("no X display");
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = kColour;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), part.x, part.y,
                            static_cast<unsigned>(part.width), static_cast<unsigned>(part.height),
                            0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XFlush(display_);
  }
  ~Cover() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;

 private:
  Display* display_ = nullptr;
  ::Window window_ = 0;
};

// The dashboard as a website draws it: its parts fade in once as it loads
// (so WebKit composites the page) and then it stands still, as the portal
// does between its own updates. Its upper and lower halves differ, so that
// a part drawn into the wrong rows shows.
constexpr const char* kDashboard = R"(<!doctype html><html><head><style>
@keyframes arrive { from { opacity: 0; transform: translateY(8px) } to { opacity: 1; transform: none } }
html, body { margin: 0; height: 100%; }
body { display: flex; flex-direction: column; animation: arrive 0.3s ease-out 1 both; }
#upper { flex: 1; background: #1e6fd0; }
#lower { flex: 1; background: #2e9d57; }
</style></head><body><div id="upper">dashboard</div><div id="lower">meetings</div></body></html>)";
// The colours the halves fill with.
constexpr guint8 kUpper[3] = {0x1e, 0x6f, 0xd0};
constexpr guint8 kLower[3] = {0x2e, 0x9d, 0x57};

// A recording as the status strip is told it.
nlohmann::json recording() {
  return {{"phase", "recording"},
          {"signed_in", true},
          {"auto_record", true},
          {"calls", nlohmann::json::array()},
          {"live", "off"},
          {"title", "Sync"},
          {"started_at", 1700000000000},
          {"session_id", "s1"}};
}

// Window "main" as the program has it, on the stand-in's dashboard, with the
// status strip under the portal.
struct World {
  standin::Server site;
  Runtime runtime{1, 1};
  std::optional<context::AppContext> app;
  std::unique_ptr<shell::CommandBodies> commands;
  std::unique_ptr<shell::PageShell> pages;
  std::atomic<bool> dark{false};
  std::unique_ptr<shell::MainWindow> main_window;

  World() {
    site.always("GET", "/dashboard",
                {200, {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}}, kDashboard});
    auto built = context::build_app_context(site.origin());
    if (!built) throw std::runtime_error(built.error());
    app.emplace(std::move(built.value()));
    commands = std::make_unique<shell::CommandBodies>(runtime.executor());
    pages = std::make_unique<shell::PageShell>(platform::page_host(), *app, *commands);
    pages->start();
    shell::MainWindow::Parts parts;
    parts.host = &platform::page_host();
    parts.events = pages.get();
    parts.origin = [this] { return site.origin(); };
    parts.executor = runtime.executor();
    parts.grace = std::chrono::hours(1);
    parts.website_dark = &dark;
    main_window = std::make_unique<shell::MainWindow>(std::move(parts));
    shell::add_window_commands(*commands, main_window->layout_state(), main_window->layout());
    main_window->show_at(site.origin() + "/dashboard", true);
  }
};

World* world = nullptr;

class Uncovered : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (world != nullptr) return;
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) return;
    // WebKit's renderer as the program chooses it at its start (read once, at
    // the process's first web view).
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    world = new World();  // lives to the end of the process, as WebKit does
  }
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
  }
};

GtkWidget* main_widget() {
  return GTK_WIDGET(platform::native_window(shell::kMainWindow));
}

TEST_F(Uncovered, WhatAClosedWindowUncoversOfWindowMainIsDrawnAgainAtOnce) {
  auto& host = platform::page_host();
  platform::WebView* strip = host.find_view(shell::kMainWindow, shell::kStatusView);
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(spin_until([&] {
    return gtk_widget_get_mapped(main_widget()) && !world->site.received("/dashboard").empty() &&
           !webkit_web_view_is_loading(
               platform::native_web_view(shell::kMainWindow, shell::kPortalView)) &&
           js(strip, "return document.readyState;") == "\"complete\"";
  }));
  // The strip shows under the portal (the website has no bar of its own),
  // and the recording in it.
  ASSERT_EQ(
      shell::companion_bar(world->main_window->layout_state(), world->main_window->layout(), false)
          .value(),
      "null");
  ASSERT_TRUE(spin_until([&] {
    (void)world->pages->emit("recorder-state", recording().dump());
    return js(strip, "return document.getElementById('dot').className;") == "\"dot rec\"";
  }));
  host.show_window(shell::kMainWindow, true);
  const std::string main_id =
      std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(main_widget())));
  ASSERT_TRUE(spin_until([&] { return testing::X::active() == main_id; }));

  int left = 0, top = 0, width = 0, height = 0;
  gdk_window_get_origin(gtk_widget_get_window(main_widget()), &left, &top);
  gtk_window_get_size(GTK_WINDOW(main_widget()), &width, &height);
  const int strip_top = height - 40;
  ASSERT_TRUE(spin_until([&] {
    GtkAllocation at{};
    gtk_widget_get_allocation(
        GTK_WIDGET(platform::native_web_view(shell::kMainWindow, shell::kStatusView)), &at);
    return gtk_widget_get_visible(
               GTK_WIDGET(platform::native_web_view(shell::kMainWindow, shell::kStatusView))) &&
           at.y == strip_top;
  }));

  // Parts wholly in one half of the portal (the second reaching into the
  // strip), away from the page's words and the strip's clock and buttons,
  // each with the colour its first pixel shows once the page is drawn.
  struct Case {
    const char* name;
    ScreenPart part;
    const guint8* colour;
  };
  const std::vector<Case> cases = {
      {"the portal's upper half", {left + 300, top + 60, 360, 200}, kUpper},
      {"the portal's foot and the strip's middle",
       {left + 380, top + strip_top - 120, 200, 150},
       kLower},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page as it shows, once it is drawn and stands still.
    std::vector<guint8> page;
    ASSERT_TRUE(spin_until([&] {
      auto now = c.part.read();
      const bool still = !now.empty() && std::equal(c.colour, c.colour + 3, now.begin()) &&
                         ScreenPart::differing(now, page) == 0.0;
      page = std::move(now);
      return still;
    }));
    {
      Cover cover(c.part);
      const std::vector<guint8> magenta = [&] {
        std::vector<guint8> all;
        for (int i = 0; i < c.part.width * c.part.height; ++i) all.insert(all.end(), {255, 0, 255});
        return all;
      }();
      ASSERT_TRUE(spin_until([&] { return ScreenPart::differing(c.part.read(), magenta) == 0.0; }));
    }
    // The page stands still, so nothing but the uncovering draws it again.
    double differ = 1.0;
    EXPECT_TRUE(spin_until(
        [&] {
          differ = ScreenPart::differing(c.part.read(), page);
          return differ == 0.0;
        },
        5s))
        << differ * 100 << " % of the pixels the cover left are not the page's";
  }
}

}  // namespace
}  // namespace tessavon
