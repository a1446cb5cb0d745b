// Window "main" in real GTK and WebKitGTK: built where the start says, its
// web views placed by the layout state (the strip under the portal), free to
// shrink to its minimum, closed to the tray with one notice, and a portal
// whose web process dies brought back once a minute at most.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "platform/linux/page_host_native.hpp"
#include "platform/main_thread.hpp"
#include "platform/monitors.hpp"
#include "shell/commands/settings_commands.hpp"
#include "shell/commands/window_commands.hpp"
#include "shell/main_layout.hpp"
#include "shell/page_shell.hpp"
#include "shell/portal_nav.hpp"
#include "shell/portal_policy.hpp"
#include "shell/window_place.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/standin.hpp"
#include "state/notify.hpp"
#include "support/captured_notices.hpp"
#include "support/log_capture.hpp"
#include "support/page_wait.hpp"
#include "support/recorded_events.hpp"
#include "support/window_contents.hpp"
#include "support/x_tools.hpp"

// GDK's X11 call, declared here: <gdk/gdkx.h> brings Xlib's macros (Status,
// None), which clash with this program's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace tessavon::shell {
namespace {

using testing::js;
using testing::spin_until;

using Notices = testing::CapturedNotices;

// The portal's page colour in the pictures: far from any colour of the strip.
constexpr guint8 kPortalRed = 0x1e, kPortalGreen = 0x6f, kPortalBlue = 0xd0;

// The events to the pages, heard on their way to the pages' shell.
struct Heard final : platform::PageEvents {
  explicit Heard(platform::PageEvents* to) : to(to) {}
  Status emit(std::string_view name, std::string_view payload) override {
    {
      std::lock_guard guard(lock);
      said.push_back(std::string(name) + " " + std::string(payload));
    }
    return to->emit(name, payload);
  }
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return said;
  }
  std::size_t count(const std::string& event) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count(said.begin(), said.end(), event));
  }
  platform::PageEvents* to;
  std::mutex lock;
  std::vector<std::string> said;
};

// One window "main" per process, as in the program.
struct MainWindowWorld {
  standin::Server site;
  Runtime runtime{1, 1};
  std::optional<context::AppContext> app = context_of(site);
  CommandBodies commands{runtime.executor()};
  std::unique_ptr<PageShell> pages = started(*app, commands);
  testing::LogCapture log;
  PlacementFile placement_file{"/nonexistent/window.json", held_place()};
  WindowPlacement placement{WindowPlacement::Parts{&placement_file,
                                                   runtime.executor(),
                                                   &runtime.blocking(),
                                                   [] { return the_screen(); },
                                                   {},
                                                   [](PlacementFile&) {}}};
  Heard heard{pages.get()};
  // The website's look; the recorder panel is first built while it is dark.
  std::atomic<bool> dark{true};
  // Window "main" as the program has it; no grace ends while the tests run.
  std::unique_ptr<MainWindow> main_window = make_window();
  LayoutState& state = main_window->layout_state();
  MainLayout& layout = main_window->layout();
  PortalNavigation* nav = &main_window->navigation();
  Notices* notices = nullptr;
  int closes = 0;
  // Whether a system tray shows the program's icon, and the quits asked for.
  bool tray_shown = true;
  int quits = 0;
  std::vector<platform::WindowFrame> frames;
  platform::WindowSubscription watch;

  MainWindowWorld() {
    auto notifier = std::make_unique<Notices>();
    notices = notifier.get();
    install_notifier(std::move(notifier));
    // Never from a cache: each load of the page reaches the site.
    site.always("GET", "/dashboard",
                {200,
                 {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}},
                 "<!doctype html><body style=\"background:#1e6fd0\"><p>dashboard</p>"});
    // The program's own pages, the strip's among them, answered by the
    // window's commands; Back's `open_portal` does as the program's does.
    add_window_commands(commands, state, layout);
    commands.add(async_command("open_portal"), [this](CommandArgs args) -> asio::awaitable<Answer> {
      main_window->show_portal(args.optional_text("path"));
      co_return std::string("null");
    });
    // What the window tells, heard beside the window's own object.
    platform::WindowEvents events;
    events.move = [this](const platform::WindowFrame& frame) { frames.push_back(frame); };
    events.close = [this] { ++closes; };
    watch = platform::page_host().subscribe(kMainWindow, std::move(events));
    main_window->show_at(site.origin() + "/dashboard", true);
  }

  static std::optional<context::AppContext> context_of(standin::Server& site) {
    auto built = context::build_app_context(site.origin());
    if (!built) throw std::runtime_error(built.error());
    return std::move(built.value());
  }
  static std::unique_ptr<PageShell> started(context::AppContext& app, CommandBodies& commands) {
    auto pages = std::make_unique<PageShell>(platform::page_host(), app, commands);
    pages->start();
    return pages;
  }
  // Where window "main" was left: a place that fits the test desktop's screen.
  static Placement held_place() { return Placement{40, 30, 1100, 760, false, 1}; }
  static std::vector<platform::Monitor> the_screen() {
    platform::Monitor screen;
    screen.geometry = {0, 0, 1920, 1080};
    screen.work_area = {0, 0, 1920, 1080};
    screen.scale = 1;
    screen.primary = true;
    return {screen};
  }
  std::unique_ptr<MainWindow> make_window() {
    MainWindow::Parts parts;
    parts.host = &platform::page_host();
    parts.events = &heard;
    parts.placement = &placement;
    parts.origin = [this] { return site.origin(); };
    parts.executor = runtime.executor();
    parts.grace = std::chrono::hours(1);
    parts.website_dark = &dark;
    parts.tray_shown = [this] { return tray_shown; };
    parts.quit = [this] { ++quits; };
    return std::make_unique<MainWindow>(std::move(parts));
  }
};

MainWindowWorld* main_world = nullptr;

// The program's page host, except that the recorder panel's web view can
// neither be found nor made.
class NoPanelHost final : public platform::PageHost {
 public:
  void configure(platform::PageHostConfig config) override { real().configure(std::move(config)); }
  void open_window(const platform::WindowSpec& spec) override { real().open_window(spec); }
  platform::WebView* add_view(const std::string& window, const std::string& view,
                              platform::ViewKind kind) override {
    return view == kPanelView ? nullptr : real().add_view(window, view, kind);
  }
  platform::WebView* find_view(const std::string& window, const std::string& view) override {
    return view == kPanelView ? nullptr : real().find_view(window, view);
  }
  std::vector<platform::WebView*> views() override { return real().views(); }
  void show_window(const std::string& window, bool forward) override {
    real().show_window(window, forward);
  }
  void close_window(const std::string& window) override { real().close_window(window); }
  bool window_visible(const std::string& window) override { return real().window_visible(window); }
  bool window_in_front(const std::string& window) override {
    return real().window_in_front(window);
  }
  std::optional<std::pair<int, int>> window_size(const std::string& window) override {
    return real().window_size(window);
  }
  bool place_view(const std::string& window, const std::string& view, platform::ViewBounds bounds,
                  bool shown) override {
    return real().place_view(window, view, bounds, shown);
  }
  bool has_window(const std::string& window) override { return real().has_window(window); }
  platform::WindowSubscription subscribe(const std::string& window,
                                         platform::WindowEvents events) override {
    return real().subscribe(window, std::move(events));
  }
  std::optional<platform::WindowPoint> window_position(const std::string& window) override {
    return real().window_position(window);
  }
  bool move_window(const std::string& window, int x, int y) override {
    return real().move_window(window, x, y);
  }
  bool minimize_window(const std::string& window) override {
    return real().minimize_window(window);
  }
  bool window_minimized(const std::string& window) override {
    return real().window_minimized(window);
  }
  std::vector<std::string> mapped_windows() override { return real().mapped_windows(); }
  void hide_own_windows(std::chrono::milliseconds bound,
                        std::function<void(std::vector<std::string>, bool)> done) override {
    real().hide_own_windows(bound, std::move(done));
  }
  void show_own_windows(const std::vector<std::string>& windows) override {
    real().show_own_windows(windows);
  }
  void clear_remote_data(std::function<void(Status)> done) override {
    real().clear_remote_data(std::move(done));
  }

 private:
  static platform::PageHost& real() { return platform::page_host(); }
};

// A second object over window "main", on `host`, telling `events`.
std::unique_ptr<MainWindow> window_over(platform::PageHost& host, platform::PageEvents& events) {
  MainWindow::Parts parts;
  parts.host = &host;
  parts.events = &events;
  parts.origin = [] { return main_world->site.origin(); };
  parts.executor = main_world->runtime.executor();
  parts.grace = std::chrono::hours(1);
  return std::make_unique<MainWindow>(std::move(parts));
}

// Runs `set_panel` as a task of the run time; its answer comes once the
// main loop has run the change.
std::future<bool> set_panel_from_a_task(MainWindow& window, bool open) {
  return asio::co_spawn(main_world->runtime.executor(), window.set_panel(open), asio::use_future);
}

// Window "main" and its labels under the names the tests below use.
namespace platform {
using namespace ::tessavon::platform;
using ::tessavon::shell::kMainWindow;
using ::tessavon::shell::kPanelView;
using ::tessavon::shell::kPortalUserAgent;
using ::tessavon::shell::kPortalView;
using ::tessavon::shell::kStatusView;
void show_main_window(bool bring_forward) {
  main_world->main_window->show(bring_forward);
}
bool main_window_visible() {
  return main_world->main_window->visible();
}
}  // namespace platform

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

// Whether the strip shows its own page, loaded with its stylesheet and its
// script started: the page's listeners are in place once its first words
// ("Starting up") are replaced. A new web view's first document is an empty
// one that also reads "complete", and an event sent before the page listens
// is not heard.
bool strip_page_started(platform::WebView* strip) {
  const std::string check =
      "return location.href === " + nlohmann::json(page_url("/status.html")).dump() +
      " && document.readyState === 'complete' && "
      "document.getElementById('main').textContent !== 'Starting up';";
  return spin_until([&] { return js(strip, check) == "true"; });
}

class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (main_world != nullptr) return;
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    main_world = new MainWindowWorld();  // lives to the end of the process, as WebKit does
  }

  void SetUp() override {
    ASSERT_TRUE(spin_until([] {
      return gtk_widget_get_mapped(GTK_WIDGET(window())) &&
             !main_world->site.received("/dashboard").empty() &&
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
  EXPECT_EQ(main_world->site.received("/dashboard").front().headers.at("user-agent"),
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

  ASSERT_EQ(companion_bar(main_world->state, main_world->layout, false).value(), "null");
  EXPECT_TRUE(spin_until([] {
    return shown(platform::kStatusView) && at(platform::kPortalView, 0, 0, 1100, 720) &&
           at(platform::kStatusView, 0, 720, 1100, 40);
  })) << describe(platform::kPortalView)
      << ", " << describe(platform::kStatusView);
  // The website's page sees the smaller viewport.
  auto* portal = platform::page_host().find_view(platform::kMainWindow, platform::kPortalView);
  EXPECT_TRUE(spin_until([&] { return js(portal, "return innerHeight;") == "720"; }));

  ASSERT_EQ(companion_bar(main_world->state, main_world->layout, true).value(), "null");
  EXPECT_TRUE(spin_until([] {
    return !shown(platform::kStatusView) && at(platform::kPortalView, 0, 0, 1100, 760);
  })) << describe(platform::kPortalView);
}

// What the screen shows of window "main", read back from the X server.
struct Picture {
  GdkPixbuf* pixels = nullptr;
  ~Picture() {
    if (pixels != nullptr) g_object_unref(pixels);
  }
  int width() const { return gdk_pixbuf_get_width(pixels); }
  int height() const { return gdk_pixbuf_get_height(pixels); }
  // The share of the pixels of rows [top, bottom) that have colour r, g, b.
  double share(int top, int bottom, guint8 r, guint8 g, guint8 b) const {
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const guint8* data = gdk_pixbuf_read_pixels(pixels);
    long same = 0, all = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = 0; x < width(); ++x, ++all) {
        const guint8* p = data + y * stride + x * channels;
        same += p[0] == r && p[1] == g && p[2] == b;
      }
    }
    return all == 0 ? 0.0 : static_cast<double>(same) / static_cast<double>(all);
  }
};

Picture take_picture() {
  Picture picture;
  GdkWindow* on_screen = gtk_widget_get_window(GTK_WIDGET(window()));
  picture.pixels = gdk_pixbuf_get_from_window(on_screen, 0, 0, gdk_window_get_width(on_screen),
                                              gdk_window_get_height(on_screen));
  return picture;
}

// "rgb(251, 251, 249)" as the page computes it.
bool parse_rgb(const std::string& text, guint8 (&rgb)[3]) {
  int r = 0, g = 0, b = 0;
  if (std::sscanf(text.c_str(), "\"rgb(%d, %d, %d)\"", &r, &g, &b) != 3) return false;
  rgb[0] = static_cast<guint8>(r);
  rgb[1] = static_cast<guint8>(g);
  rgb[2] = static_cast<guint8>(b);
  return true;
}

TEST_F(MainWindow, APictureOfTheWindowShowsThePortalAboveTheStripPage) {
  auto* strip = platform::page_host().find_view(platform::kMainWindow, platform::kStatusView);
  ASSERT_TRUE(strip_page_started(strip)) << js(strip, "return location.href;");
  guint8 paper[3]{};
  ASSERT_TRUE(
      parse_rgb(js(strip, "return getComputedStyle(document.body).backgroundColor;"), paper));
  ASSERT_FALSE(paper[0] == kPortalRed && paper[1] == kPortalGreen && paper[2] == kPortalBlue);

  ASSERT_EQ(companion_bar(main_world->state, main_world->layout, false).value(), "null");
  int width = 0, height = 0;
  gtk_window_get_size(window(), &width, &height);
  const int strip_top = height - 40;
  ASSERT_TRUE(spin_until([&] {
    return shown(platform::kStatusView) && at(platform::kStatusView, 0, strip_top, width, 40) &&
           at(platform::kPortalView, 0, 0, width, strip_top);
  })) << describe(platform::kPortalView)
      << ", " << describe(platform::kStatusView);

  // Both views painted in place: the portal's colour above the line, and
  // below it the strip page's paper, none of the portal's.
  ASSERT_TRUE(testing::keep_own_contents(window()));
  double portal = 0, strip_paper = 0, portal_in_strip = 1;
  const bool painted = spin_until([&] {
    const Picture picture = take_picture();
    if (picture.pixels == nullptr || picture.height() != height) return false;
    portal = picture.share(40, strip_top, kPortalRed, kPortalGreen, kPortalBlue);
    strip_paper = picture.share(strip_top, height, paper[0], paper[1], paper[2]);
    portal_in_strip = picture.share(strip_top, height, kPortalRed, kPortalGreen, kPortalBlue);
    return portal > 0.95 && strip_paper > 0.5 && portal_in_strip == 0.0;
  });
  EXPECT_TRUE(painted) << "portal colour " << portal << ", strip paper " << strip_paper
                       << ", portal colour in the strip " << portal_in_strip << "; "
                       << describe(platform::kPortalView) << ", "
                       << describe(platform::kStatusView);

  ASSERT_EQ(companion_bar(main_world->state, main_world->layout, true).value(), "null");
  EXPECT_TRUE(spin_until([] { return !shown(platform::kStatusView); }));
}

TEST_F(MainWindow, AwayOnASignInPageTheStripsBackReturnsThePortalToTheDashboard) {
  auto* strip = platform::page_host().find_view(platform::kMainWindow, platform::kStatusView);
  ASSERT_TRUE(strip_page_started(strip)) << js(strip, "return location.href;");
  const std::string back_shown =
      "return !document.getElementById('backBtn').classList.contains('hidden');";
  EXPECT_EQ(js(strip, back_shown), "false");

  // A sign-in page (never loaded: only its address is told): the strip
  // shows under the portal with Back.
  main_world->nav->page_load("https://accounts.google.com/signin", false);
  EXPECT_TRUE(spin_until([&] { return js(strip, back_shown) == "true"; }));
  int width = 0, height = 0;
  gtk_window_get_size(window(), &width, &height);
  EXPECT_TRUE(spin_until([&] {
    return shown(platform::kStatusView) && at(platform::kStatusView, 0, height - 40, width, 40);
  })) << describe(platform::kStatusView);

  const auto loads = main_world->site.received("/dashboard").size();
  (void)js(strip, "document.getElementById('backBtn').click(); return null;");
  // The portal is at the dashboard again, a fresh load of it; Back goes.
  EXPECT_TRUE(spin_until([&] {
    return main_world->site.received("/dashboard").size() == loads + 1 &&
           !webkit_web_view_is_loading(web_view(platform::kPortalView));
  }));
  EXPECT_EQ(webkit_web_view_get_uri(web_view(platform::kPortalView)),
            main_world->site.origin() + "/dashboard");
  EXPECT_TRUE(spin_until([&] { return js(strip, back_shown) == "false"; }));
  {
    std::lock_guard guard(main_world->state.layout_lock);
    EXPECT_FALSE(main_world->state.portal_away);
  }
  ASSERT_EQ(companion_bar(main_world->state, main_world->layout, true).value(), "null");
  EXPECT_TRUE(spin_until([] { return !shown(platform::kStatusView); }));
}

TEST_F(MainWindow, ShrinksToItsMinimumAndLaysOutAfterEachResize) {
  main_world->state.companion_bar = CompanionBar::not_standing;
  main_world->layout.lay_out();
  EXPECT_TRUE(spin_until([] { return at(platform::kStatusView, 0, 720, 1100, 40); }));
  const auto before = main_world->frames.size();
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
  ASSERT_TRUE(spin_until([&] {
    return main_world->frames.size() > before && main_world->frames.back().width == 1000;
  }));
  EXPECT_EQ(main_world->frames.back().height, 700);
  EXPECT_FALSE(main_world->frames.back().maximized);
  EXPECT_FALSE(main_world->frames.back().minimized);
  EXPECT_EQ(main_world->frames.back().scale, 1);
  gtk_window_move(window(), 70, 90);
  ASSERT_TRUE(spin_until([&] { return main_world->frames.back().x == 70; }));
  EXPECT_EQ(main_world->frames.back().y, 90);
}

TEST_F(MainWindow, ClosingHidesItAndOnlyTheFirstCloseSaysSo) {
  for (int i = 1; i <= 3; ++i) {
    platform::show_main_window(true);
    ASSERT_TRUE(spin_until([] { return gtk_widget_get_mapped(GTK_WIDGET(window())); }));
    gtk_window_close(window());
    ASSERT_TRUE(spin_until([&] { return main_world->closes == i; }));
    EXPECT_FALSE(platform::main_window_visible());
    EXPECT_NE(platform::native_window(platform::kMainWindow), nullptr);
  }
  EXPECT_EQ(main_world->notices->all(),
            std::vector<std::string>{"Tessavon is still running / It stays in the system tray to "
                                     "catch your calls. Quit from there when you want it gone."});
  // Shown again, it is where it was, at its page.
  platform::show_main_window(true);
  EXPECT_TRUE(spin_until([] { return platform::main_window_visible(); }));
  EXPECT_NE(webkit_web_view_get_uri(web_view(platform::kPortalView)), nullptr);
}

constexpr const char* kNoTrayNotice =
    "Tessavon is still running / No system tray is running, so it stays open, minimised, to "
    "catch your calls. Start Tessavon again to bring it back; close it then to quit.";

// With no system tray to come back from, a close minimises window "main"
// (it stays in the taskbar), saying so once, and a close of the minimised
// window is the way out.
TEST_F(MainWindow, WithoutATrayClosingMinimisesItAndClosingItMinimisedQuits) {
  main_world->tray_shown = false;
  const auto notices = main_world->notices->all().size();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    platform::show_main_window(true);
    ASSERT_TRUE(spin_until([] {
      return platform::main_window_visible() &&
             !platform::page_host().window_minimized(platform::kMainWindow);
    }));
    gtk_window_close(window());
    ASSERT_TRUE(
        spin_until([] { return platform::page_host().window_minimized(platform::kMainWindow); }));
    // The window manager holds it as an icon: in the taskbar, not withdrawn.
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window())));
    ASSERT_TRUE(spin_until([xid] {
      return testing::output_of("xprop -id " + std::to_string(xid) + " WM_STATE").find("Iconic") !=
             std::string::npos;
    }));
    EXPECT_EQ(main_world->quits, round - 1);

    gtk_window_close(window());
    ASSERT_TRUE(spin_until([round] { return main_world->quits == round; }));
  }
  const auto said = main_world->notices->all();
  ASSERT_EQ(said.size(), notices + 1);
  EXPECT_EQ(said.back(), kNoTrayNotice);
  main_world->tray_shown = true;
}

// Whether window "main" is held by the window manager as an icon: in the
// taskbar, not withdrawn.
bool open_on_screen() {
  return platform::main_window_visible() &&
         !platform::page_host().window_minimized(platform::kMainWindow);
}

bool iconic() {
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window())));
  return testing::output_of("xprop -id " + std::to_string(xid) + " WM_STATE").find("Iconic") !=
         std::string::npos;
}

// Maximised, then closed to the tray: the window manager drops the hidden
// window's maximised state, and the frame it then reports is not where the
// user left it. The placement still says maximised (a Quit from the tray
// writes it so), and shown again the window is maximised.
TEST_F(MainWindow, ClosedToTheTrayMaximisedItIsStillHeldMaximised) {
  const auto maximised = [] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  };
  platform::show_main_window(true);
  ASSERT_TRUE(spin_until([] { return open_on_screen(); }));
  gtk_window_maximize(window());
  ASSERT_TRUE(spin_until([] {
    const auto held = main_world->placement_file.held();
    return held && held->maximized;
  }));
  const auto before = main_world->frames.size();

  gtk_window_close(window());
  ASSERT_TRUE(spin_until([&] {
    return !maximised() && main_world->frames.size() > before &&
           !main_world->frames.back().maximized;
  }));
  const auto held = main_world->placement_file.held();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->maximized);

  platform::show_main_window(true);
  EXPECT_TRUE(spin_until([&] { return open_on_screen() && maximised(); }));
  gtk_window_unmaximize(window());
  EXPECT_TRUE(
      spin_until([&] { return !maximised() && !main_world->placement_file.held()->maximized; }));
}

// A desktop without a tray may have no taskbar: starting the program again
// brings the minimised window back, and closing it then quits.
TEST_F(MainWindow, WithoutATrayAStartBringsItBackAndClosingItThenQuits) {
  main_world->tray_shown = false;
  platform::show_main_window(true);
  ASSERT_TRUE(spin_until([] { return open_on_screen(); }));
  gtk_window_close(window());
  ASSERT_TRUE(spin_until([] { return iconic(); }));
  const int quits = main_world->quits;

  main_world->main_window->show_for_new_start();
  ASSERT_TRUE(spin_until([] { return open_on_screen(); }));
  gtk_window_close(window());
  ASSERT_TRUE(spin_until([&] { return main_world->quits == quits + 1; }));

  // Brought back otherwise (the taskbar, a link), a close minimises it again.
  platform::show_main_window(true);
  ASSERT_TRUE(spin_until([] { return open_on_screen(); }));
  gtk_window_close(window());
  ASSERT_TRUE(spin_until([] { return iconic(); }));
  EXPECT_EQ(main_world->quits, quits + 1);
  EXPECT_EQ(main_world->notices->all().back(), kNoTrayNotice);
  main_world->tray_shown = true;
}

// The tray host leaves while window "main" is hidden in the tray: the window
// comes into the taskbar minimised, and the notice says how to reach it. A
// window on the screen is left as it is.
TEST_F(MainWindow, WhenTheTrayLetsGoAWindowHiddenInItIsMinimisedIntoTheTaskbar) {
  platform::show_main_window(true);
  ASSERT_TRUE(spin_until([] { return gtk_widget_get_mapped(GTK_WIDGET(window())); }));
  gtk_window_close(window());
  ASSERT_TRUE(spin_until([] { return !platform::main_window_visible(); }));

  main_world->tray_shown = false;
  main_world->main_window->tray_let_go();
  ASSERT_TRUE(spin_until([] { return iconic(); }));
  EXPECT_TRUE(platform::page_host().window_minimized(platform::kMainWindow));
  EXPECT_EQ(main_world->notices->all().back(), kNoTrayNotice);

  platform::show_main_window(true);
  ASSERT_TRUE(spin_until([] { return open_on_screen(); }));
  const auto notices = main_world->notices->all().size();
  main_world->main_window->tray_let_go();
  EXPECT_FALSE(
      spin_until([] { return platform::page_host().window_minimized(platform::kMainWindow); },
                 std::chrono::milliseconds(300)));
  EXPECT_EQ(main_world->notices->all().size(), notices);
  main_world->tray_shown = true;
}

TEST_F(MainWindow, APortalWhoseProcessDiesIsReloadedAtMostOnceAMinute) {
  auto* portal = web_view(platform::kPortalView);
  const auto loads = main_world->site.received("/dashboard").size();
  webkit_web_view_terminate_web_process(portal);
  ASSERT_TRUE(spin_until([&] {
    return main_world->site.received("/dashboard").size() == loads + 1 &&
           !webkit_web_view_is_loading(portal);
  }));
  EXPECT_TRUE(
      main_world->log.contains("the page of web view portal lost its process (it was ended), "
                               "so it is reloaded"));
  auto* view = platform::page_host().find_view(platform::kMainWindow, platform::kPortalView);
  EXPECT_EQ(js(view, "return document.body.textContent;"), "\"dashboard\"");

  // Again within the minute: left as it is.
  webkit_web_view_terminate_web_process(portal);
  ASSERT_TRUE(spin_until([] { return main_world->log.contains("again within a minute"); }));
  EXPECT_FALSE(webkit_web_view_is_loading(portal));
  EXPECT_EQ(main_world->site.received("/dashboard").size(), loads + 1);
}

bool ready(std::future<bool>& answer) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST_F(MainWindow, TheRecorderPanelOpensOnceInTheWebsitesLookAndKeepsItsPageWhileClosed) {
  auto& host = platform::page_host();
  auto* portal = host.find_view(platform::kMainWindow, platform::kPortalView);
  // A fresh page of the website (an earlier test may have ended its process),
  // listening for the question about its bar.
  ASSERT_TRUE(testing::load(portal, main_world->site.origin() + "/dashboard"));
  ASSERT_EQ(js(portal,
               "window.__asks = 0; window.addEventListener('tessavon-desktop-ask-bar', "
               "() => { window.__asks += 1; }); return null;"),
            "null");
  main_world->state.companion_bar = CompanionBar::standing;

  // The website is dark: so is the panel, from before its page's scripts.
  ASSERT_TRUE(main_world->main_window->open_recorder_panel_now(true));
  platform::WebView* panel = host.find_view(platform::kMainWindow, platform::kPanelView);
  ASSERT_NE(panel, nullptr);
  GdkRGBA background{};
  webkit_web_view_get_background_color(web_view(platform::kPanelView), &background);
  EXPECT_EQ(static_cast<int>(background.red * 255 + 0.5), 0x0D);
  EXPECT_EQ(static_cast<int>(background.green * 255 + 0.5), 0x11);
  EXPECT_EQ(static_cast<int>(background.blue * 255 + 0.5), 0x0F);
  EXPECT_EQ(background.alpha, 1.0);
  const std::string loaded =
      "return location.href === " + nlohmann::json(page_url("/panel.html")).dump() +
      " && document.readyState === 'complete';";
  ASSERT_TRUE(spin_until([&] { return js(panel, loaded) == "true"; }));
  // theme.js paints the flag it finds at its start; get_theme has no answer here.
  EXPECT_EQ(js(panel, "return document.documentElement.getAttribute('data-theme');"), "\"dark\"");
  EXPECT_EQ(js(panel, "return window.__TESSAVON_THEME__;"), "\"dark\"");
  int width = 0, height = 0;
  gtk_window_get_size(window(), &width, &height);
  EXPECT_TRUE(spin_until([&] {
    return shown(platform::kPanelView) && at(platform::kPanelView, width - 380, 0, 380, height) &&
           at(platform::kPortalView, 0, 0, width - 380, height) && !shown(platform::kStatusView);
  })) << describe(platform::kPanelView)
      << ", " << describe(platform::kPortalView);
  EXPECT_TRUE(main_world->main_window->visible());
  EXPECT_EQ(main_world->heard.count("panel-changed true"), 1u);

  // Opened again: the same one web view.
  ASSERT_EQ(js(panel, "window.__kept = 42; return null;"), "null");
  const auto views = host.views().size();
  ASSERT_TRUE(main_world->main_window->open_recorder_panel_now(true));
  EXPECT_EQ(host.find_view(platform::kMainWindow, platform::kPanelView), panel);
  EXPECT_EQ(host.views().size(), views);

  // Closed: hidden and kept; the website is asked once and its word is new.
  const auto counter = main_world->state.page_counter.load();
  EXPECT_FALSE(main_world->main_window->open_recorder_panel_now(false));
  EXPECT_EQ(main_world->state.page_counter.load(), counter + 1);
  EXPECT_EQ(main_world->state.companion_bar.load(), CompanionBar::not_said);
  EXPECT_TRUE(spin_until([&] {
    return !shown(platform::kPanelView) && at(platform::kPortalView, 0, 0, width, height);
  })) << describe(platform::kPanelView)
      << ", " << describe(platform::kPortalView);
  EXPECT_TRUE(spin_until([&] { return js(portal, "return window.__asks;") == "1"; }));
  EXPECT_EQ(main_world->heard.count("panel-changed false"), 1u);

  // Closed when closed: no question and no new grace, only the layout and the word.
  EXPECT_FALSE(main_world->main_window->open_recorder_panel_now(false));
  EXPECT_EQ(main_world->state.page_counter.load(), counter + 1);
  EXPECT_EQ(main_world->heard.count("panel-changed false"), 2u);

  // Opened again: the page as it was left.
  ASSERT_TRUE(main_world->main_window->open_recorder_panel_now(true));
  EXPECT_EQ(js(panel, "return window.__kept;"), "42");

  // Two closes at once from tasks: one question to the website.
  ASSERT_EQ(js(portal, "window.__asks = 0; return null;"), "null");
  auto first = set_panel_from_a_task(*main_world->main_window, false);
  auto second = set_panel_from_a_task(*main_world->main_window, false);
  ASSERT_TRUE(spin_until([&] { return ready(first) && ready(second); }));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(spin_until([&] { return js(portal, "return window.__asks;") == "1"; }));
  EXPECT_EQ(js(portal, "return window.__asks;"), "1");
  EXPECT_EQ(main_world->state.page_counter.load(), counter + 2);
}

// What shows under the panel's page while it is shown again is the page's
// own colour, in the website's look at that opening, not white.
TEST_F(MainWindow, EachOpeningOfThePanelShowsItOnItsOwnPageColour) {
  ASSERT_TRUE(main_world->main_window->open_recorder_panel_now(true));
  platform::WebView* panel =
      platform::page_host().find_view(platform::kMainWindow, platform::kPanelView);
  ASSERT_NE(panel, nullptr);
  const std::string loaded =
      "return location.href === " + nlohmann::json(page_url("/panel.html")).dump() +
      " && document.readyState === 'complete';";
  ASSERT_TRUE(spin_until([&] { return js(panel, loaded) == "true"; }));
  for (const bool dark : {false, true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    EXPECT_FALSE(main_world->main_window->open_recorder_panel_now(false));
    main_world->dark = dark;
    ASSERT_TRUE(main_world->pages->emit("theme-changed", dark ? "true" : "false"));
    const std::string theme = dark ? "\"dark\"" : "null";
    ASSERT_TRUE(spin_until([&] {
      return js(panel, "return document.documentElement.getAttribute('data-theme');") == theme;
    }));
    ASSERT_TRUE(main_world->main_window->open_recorder_panel_now(true));
    guint8 page[3]{};
    ASSERT_TRUE(
        parse_rgb(js(panel, "return getComputedStyle(document.body).backgroundColor;"), page));
    GdkRGBA under{};
    webkit_web_view_get_background_color(web_view(platform::kPanelView), &under);
    EXPECT_EQ(static_cast<int>(under.red * 255 + 0.5), page[0]);
    EXPECT_EQ(static_cast<int>(under.green * 255 + 0.5), page[1]);
    EXPECT_EQ(static_cast<int>(under.blue * 255 + 0.5), page[2]);
    EXPECT_EQ(under.alpha, 1.0);
  }
  EXPECT_FALSE(main_world->main_window->open_recorder_panel_now(false));
  main_world->dark = true;
  ASSERT_TRUE(main_world->pages->emit("theme-changed", "true"));
}

// The panel opening beside the strip, in each look, with WebKit's renderer
// as the program chooses it at its start: the pages' web process paints it
// and lives on.
TEST_F(MainWindow, OpeningThePanelBesideTheStripCostsThePagesNoProcess) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    main_world->dark = dark;
    ASSERT_TRUE(main_world->pages->emit("theme-changed", dark ? "true" : "false"));
    ASSERT_TRUE(main_world->main_window->open_recorder_panel_now(true));
    platform::WebView* panel =
        platform::page_host().find_view(platform::kMainWindow, platform::kPanelView);
    ASSERT_NE(panel, nullptr);
    // The panel has drawn since it showed.
    const std::string drawn =
        "return await new Promise((done) => requestAnimationFrame(() => "
        "requestAnimationFrame(() => done(document.readyState === 'complete'))));";
    ASSERT_TRUE(spin_until([&] { return js(panel, drawn) == "true"; }));
    EXPECT_FALSE(main_world->main_window->open_recorder_panel_now(false));
  }
  EXPECT_FALSE(main_world->log.contains("lost its process"));
  main_world->dark = true;
  ASSERT_TRUE(main_world->pages->emit("theme-changed", "true"));
}

TEST_F(MainWindow, APanelThatCannotBeMadeLeavesTheFlagFalseAndSaysSo) {
  NoPanelHost host;
  testing::RecordedEvents heard;
  auto broken = window_over(host, heard);
  EXPECT_FALSE(broken->open_recorder_panel_now(true));
  EXPECT_FALSE(broken->panel_open());
  EXPECT_TRUE(
      main_world->log.contains("the recorder panel could not open: web view panel was not made"));
  auto answer = set_panel_from_a_task(*broken, true);
  ASSERT_TRUE(spin_until([&] { return ready(answer); }));
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(heard.all(), (std::vector<std::string>{"panel-changed false", "panel-changed false"}));
  broken.reset();
  main_world->layout.lay_out();
}

// A new service address: window "main" is destroyed (not hidden) after its
// place is saved, and built again at the sign-in page. Last here: the window
// after it is a new one.
TEST_F(MainWindow, ANewAddressDestroysItAndBuildsItAgainAtTheSignInPage) {
  main_world->site.always("GET", "/login",
                          {200,
                           {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}},
                           "<!doctype html><p>sign in</p>"});
  platform::show_main_window(true);
  ASSERT_TRUE(spin_until([] { return platform::main_window_visible(); }));
  int saves = 0;
  MainWindowRebuild rebuild = main_window_rebuild(
      platform::page_host(), [&saves] { ++saves; },
      [](std::optional<std::string> path) {
        main_world->main_window->show_portal(std::move(path));
      });
  std::atomic<int> step{0};
  bool existed_after = true;
  auto steps = [&]() -> asio::awaitable<void> {
    co_await rebuild.destroy();
    existed_after = co_await rebuild.exists();
    rebuild.show_portal(std::string("/login"));
    step = 1;
  };
  asio::co_spawn(main_world->runtime.executor(), steps, asio::detached);
  ASSERT_TRUE(spin_until([&] { return step.load() == 1; }));
  EXPECT_FALSE(existed_after);
  EXPECT_EQ(saves, 1);
  ASSERT_TRUE(spin_until([&] {
    auto* portal = platform::page_host().find_view(platform::kMainWindow, platform::kPortalView);
    return portal != nullptr && portal->url() == main_world->site.origin() + "/login" &&
           !webkit_web_view_is_loading(web_view(platform::kPortalView));
  }));
  EXPECT_TRUE(spin_until([] { return platform::main_window_visible(); }));
}

}  // namespace
}  // namespace tessavon::shell
