// The portal steered in real WebKitGTK against the stand-in portal: outside
// links, new windows and mail go to a stub `xdg-open`, other schemes go
// nowhere, an outside frame loads inside, downloads land in the Downloads
// folder. And the layout state its page loads move.

#include "shell/portal_nav.hpp"
#include "shell/windows/main_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "standin/portal_pages.hpp"
#include "standin/standin.hpp"
#include "state/notify.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/page_wait.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::shell {
namespace {

using namespace std::chrono_literals;
using testing::js;
using testing::load;
using testing::spin_until;

using Events = testing::RecordedEvents;

struct Layouts final : MainLayout {
  void lay_out() override { ++count; }
  std::atomic<int> count{0};
};

struct NoticeTitles final : platform::Notifier {
  void notify(const std::string& title, const std::string&) override {
    std::lock_guard guard(lock);
    titles.push_back(title);
  }
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return titles;
  }
  std::mutex lock;
  std::vector<std::string> titles;
};

// The state and the parts a PortalNavigation works on, without a web view.
struct Parts {
  Runtime runtime{1, 1};
  LayoutState layout;
  Events events;
  Layouts layouts;
  testing::FakeClock clock;  // paces the hand-offs to the browser; stepped by hand
  PortalNavigation::Parts parts(std::chrono::milliseconds grace = 6s) {
    return {&layout, &events, &layouts, runtime.executor(), grace, &clock};
  }
};

TEST(HandoffGate, OneHandOffForEachInputElseOneASecond) {
  testing::FakeClock clock;
  testing::LogCapture log;
  HandoffGate gate(clock);
  using platform::Gesture;
  struct Step {
    std::chrono::milliseconds after;
    Gesture gesture;
    bool goes;
  } steps[] = {
      {0ms, {false, 0}, true},    // the first, with no gesture
      {10ms, {false, 0}, false},  // again within a second
      {10ms, {true, 0}, false},   // a gesture claimed with no input behind it
      {10ms, {true, 1}, true},    // the user's click
      {10ms, {true, 1}, false},   // the same click claimed again
      {500ms, {true, 1}, false},  // ... and again
      {10ms, {false, 3}, false},  // inputs, but not the page's gesture
      {10ms, {true, 2}, true},    // the next click
      {1000ms, {true, 2}, true},  // a second on, the old click goes once more
      {999ms, {false, 2}, false}, {1ms, {false, 2}, true},  // a second after the last that went
  };
  int n = 0;
  for (const auto& step : steps) {
    clock.advance(step.after);
    EXPECT_EQ(gate.admit(step.gesture), step.goes) << "step " << n;
    ++n;
  }
  int said = 0;
  for (const auto& line : log.lines()) said += line.find("are dropped") != std::string::npos;
  EXPECT_EQ(said, 3);  // once for each burst of drops
}

TEST(PortalLoads, AnAllowedNavigationResetsTheBarAndPageLoadsSetAway) {
  Parts p;
  PortalNavigation nav(p.parts());
  testing::LogCapture log;
  p.layout.companion_bar = CompanionBar::standing;
  nav.navigated("about:blank");
  EXPECT_EQ(p.layout.page_counter, 1u);
  EXPECT_EQ(p.layout.companion_bar, CompanionBar::not_said);
  EXPECT_TRUE(spin_until([&] { return p.layouts.count == 1; }));

  // A sign-in page is allowed but away; about: leaves away as it was.
  nav.page_load("https://accounts.google.com/signin", false);
  nav.page_load("about:blank", false);
  EXPECT_TRUE(spin_until([&] { return p.events.all().size() == 1; }));
  {
    std::lock_guard guard(p.layout.layout_lock);
    EXPECT_TRUE(p.layout.portal_away);
  }
  nav.page_load("https://tessavon.example/help", false);
  EXPECT_TRUE(spin_until([&] { return p.events.all().size() == 2; }));
  EXPECT_EQ(p.events.all(), (std::vector<std::string>{"portal-away true", "portal-away false"}));
  int heard = 0;
  for (const auto& line : log.lines())
    heard += line.find("page loads are heard") != std::string::npos;
  EXPECT_EQ(heard, 1);
}

TEST(PortalLoads, TheCompanionBarGraceIsVoidedByAMovedCounterOrTheWebsitesWord) {
  Parts p;
  PortalNavigation nav(p.parts());
  // Nothing said and nothing moved: not standing, laid out.
  nav.grace_ended(p.layout.page_counter);
  EXPECT_EQ(p.layout.companion_bar, CompanionBar::not_standing);
  EXPECT_EQ(p.layouts.count, 1);
  // A navigation after the grace began voids it; its own grace counts.
  const auto first = p.layout.page_counter.load();
  nav.navigated("https://portal.example/a");
  nav.grace_ended(first);
  EXPECT_EQ(p.layout.companion_bar, CompanionBar::not_said);
  // The website said its bar stands (the counter moves with its word).
  const auto second = p.layout.page_counter.load();
  p.layout.page_counter++;
  p.layout.companion_bar = CompanionBar::standing;
  nav.grace_ended(second);
  EXPECT_EQ(p.layout.companion_bar, CompanionBar::standing);
  // The same counter but a word said: the word stands.
  nav.grace_ended(p.layout.page_counter);
  EXPECT_EQ(p.layout.companion_bar, CompanionBar::standing);
}

TEST(PortalLoads, AFinishedLoadStartsAGraceThatShowsTheStrip) {
  Parts p;
  PortalNavigation nav(p.parts(50ms));
  nav.navigated("https://portal.example/a");
  nav.page_load("https://portal.example/a", true);
  EXPECT_TRUE(spin_until([&] { return p.layout.companion_bar == CompanionBar::not_standing; }));
}

// ---- in WebKitGTK ------------------------------------------------------------

// One web view per process, as in the program; each test is its own process.
struct NavWorld {
  testing::TempDir dir;
  standin::Server portal;
  standin::Server outside{[] {
    standin::ServerOptions options;
    options.address = "127.0.0.2";  // another site on this computer
    return options;
  }()};
  Parts p;
  NoticeTitles* notices = nullptr;
  std::unique_ptr<PortalNavigation> nav;
  platform::WebView* view = nullptr;
  std::filesystem::path downloads;

  NavWorld() {
    // A stub browser that notes each address it is handed.
    const auto bin = dir / "bin";
    testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" +
                                              (dir / "opened").string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    downloads = dir / "Downloads";
    std::filesystem::create_directories(downloads);
    testing::write_file(dir / "config" / "user-dirs.dirs",
                        "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto notifier = std::make_unique<NoticeTitles>();
    notices = notifier.get();
    install_notifier(std::move(notifier));

    standin::serve_portal_pages(portal, outside);
    nav = std::make_unique<PortalNavigation>(p.parts());
    auto& host = platform::page_host();
    host.open_window({kMainWindow, "Tessavon", 800, 600, true});
    view = host.add_view(kMainWindow, kPortalView, platform::ViewKind::remote);
    nav->attach(*view, links_page());
  }

  std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::string text = testing::read_file(dir / "opened");
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  bool was_opened(const std::string& url) {
    for (const auto& line : opened()) {
      if (line == url) return true;
    }
    return false;
  }
  std::string links_page() { return portal.origin() + "/test-links"; }
  void click(const std::string& id) {
    EXPECT_EQ(js(view, "document.getElementById('" + id + "').click(); return true;"), "true");
  }
  // A click of the pointer, as a user's: what script may only do on a
  // user's gesture (open a window) follows it.
  void press(const std::string& id) {
    auto& host = platform::page_host();
    host.show_window(kMainWindow, true);
    GtkWidget* widget = web_view_widget();
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(widget) != 0; }));
    auto at =
        nlohmann::json::parse(js(view, "const r = document.getElementById('" + id +
                                           "').getBoundingClientRect();"
                                           "return [r.x + r.width / 2, r.y + r.height / 2];"));
    // The web view has a window of its own: the event goes there, in its
    // own coordinates.
    GdkWindow* window = gtk_widget_get_window(widget);
    const int x = static_cast<int>(at[0].get<double>());
    const int y = static_cast<int>(at[1].get<double>());
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }
  static GtkWidget* find_web_view(GtkWidget* widget) {
    if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "WebKitWebView") return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
      found = find_web_view(GTK_WIDGET(c->data));
    }
    g_list_free(children);
    return found;
  }
  static GtkWidget* web_view_widget() {
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* t = tops; t != nullptr && found == nullptr; t = t->next) {
      const char* role = gtk_window_get_role(GTK_WINDOW(t->data));
      if (role != nullptr && std::string_view(role) == kMainWindow) {
        found = find_web_view(GTK_WIDGET(t->data));
      }
    }
    g_list_free(tops);
    return found;
  }
};

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    w = new NavWorld();  // lives to the end of the process, as WebKit does
    ASSERT_TRUE(load(w->view, w->links_page()));
  }
  NavWorld* w = nullptr;
};

TEST_F(Portal, OutsideAddressesGoToTheBrowserAndThePortalStays) {
  testing::LogCapture log;
  const auto windows = platform::page_host().views().size();
  const std::string away = w->outside.origin();
  struct Case {
    const char* id;
    std::string opened;
  } cases[] = {
      {"outside", away + "/page"},
      {"blank", away + "/tab"},
      {"open", away + "/opened"},
      {"mail", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    w->p.clock.advance(1s);  // a user's pace: the hand-offs are a second apart
    if (std::string_view(c.id) == "open") {
      w->press(c.id);
    } else {
      w->click(c.id);
    }
    EXPECT_TRUE(spin_until([&] { return w->was_opened(c.opened); }, 10s)) << c.id;
    EXPECT_EQ(w->view->url(), w->links_page()) << c.id;
  }
  w->click("tel");
  EXPECT_TRUE(
      spin_until([&] { return log.contains("refused to open a tel link from the portal"); }));
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x"}) {
    PortalNavigation::open_in_browser(url);
  }
  EXPECT_TRUE(log.contains("refused to open a javascript link from the portal"));
  EXPECT_TRUE(log.contains("refused to open a file link from the portal"));
  EXPECT_TRUE(log.contains("opened 127.0.0.2 in the browser"));
  // A same-site link is followed.
  w->click("same");
  EXPECT_TRUE(spin_until([&] { return w->view->url() == w->links_page() + "?again=1"; }));
  EXPECT_EQ(w->opened().size(), 4u);
  EXPECT_EQ(platform::page_host().views().size(), windows);
  EXPECT_TRUE(w->outside.received("/page").size() <= 1);
  {
    std::lock_guard guard(w->p.layout.layout_lock);
    EXPECT_FALSE(w->p.layout.portal_away);
  }
}

TEST_F(Portal, AnOutsideFrameLoadsInsideAndIsSaidOnce) {
  testing::LogCapture log;
  ASSERT_TRUE(load(w->view, w->links_page() + "?second=1"));
  EXPECT_TRUE(spin_until([&] {
    return js(w->view,
              "return document.getElementById('frame').contentWindow.length === 0 && "
              "document.readyState;") == "\"complete\"";
  }));
  EXPECT_GE(w->outside.received("/embed").size(), 1u);
  EXPECT_TRUE(w->opened().empty());
  int said = 0;
  for (const auto& line : log.lines())
    said += line.find("a frame from 127.0.0.2 loaded") != std::string::npos;
  EXPECT_EQ(said, 0);  // said by the first load of the page, before this capture
  EXPECT_EQ(js(w->view, "return typeof RTCPeerConnection;"), "\"undefined\"");
}

TEST_F(Portal, DownloadsLandInTheDownloadsFolder) {
  testing::LogCapture log;
  const auto saved = [&](std::size_t n) {
    return spin_until([&] { return w->notices->all().size() == n; }, 20s);
  };
  w->click("file");
  ASSERT_TRUE(saved(1));
  w->click("file");
  ASSERT_TRUE(saved(2));
  w->click("blob");
  ASSERT_TRUE(saved(3));
  EXPECT_EQ(w->notices->all(), (std::vector<std::string>(3, "File saved")));
  EXPECT_EQ(testing::read_file(w->downloads / "report.txt"), "the report\n");
  EXPECT_EQ(testing::read_file(w->downloads / "report (1).txt"), "the report\n");
  EXPECT_EQ(testing::read_file(w->downloads / "made here.txt"), "made on the page\n");

  // An outside file goes to the browser, unnoticed.
  w->click("outside-file");
  EXPECT_TRUE(spin_until([&] { return w->was_opened(w->outside.origin() + "/file.txt"); }));
  // A name that climbs out of the folder reaches us as its last component
  // only: nothing is written outside the folder.
  w->click("climb");
  ASSERT_TRUE(saved(4));
  EXPECT_FALSE(std::filesystem::exists(w->dir / "climbed.txt"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(w->downloads)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"climbed.txt", "made here.txt", "report (1).txt",
                                             "report.txt"}));
  EXPECT_EQ(w->notices->all(), (std::vector<std::string>(4, "File saved")));
  EXPECT_FALSE(log.contains("a download from " + w->outside.origin()));
  EXPECT_EQ(w->view->url(), w->links_page());
}

// The folder the desktop names for downloads, missing: made, and the file
// saved in it.
TEST_F(Portal, AMissingDownloadsFolderIsMadeAsTheDesktopNamesIt) {
  std::filesystem::remove_all(w->downloads);
  w->click("file");
  ASSERT_TRUE(spin_until([&] { return w->notices->all().size() == 1; }, 20s));
  EXPECT_EQ(w->notices->all(), std::vector<std::string>{"File saved"});
  EXPECT_EQ(testing::read_file(w->downloads / "report.txt"), "the report\n");
}

TEST_F(Portal, TwoDownloadsOfOneNameAtOnceAreBothSaved) {
  w->click("twice");
  ASSERT_TRUE(spin_until([&] { return w->notices->all().size() == 2; }, 20s));
  EXPECT_EQ(w->portal.received("/files/rep.txt").size(), 2u);
  EXPECT_EQ(w->notices->all(), (std::vector<std::string>(2, "File saved")));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(w->downloads)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rep (1).txt", "rep.txt"}));
  EXPECT_EQ(testing::read_file(w->downloads / "rep.txt"), "rep\n");
  EXPECT_EQ(testing::read_file(w->downloads / "rep (1).txt"), "rep\n");
}

// Lines of the hand-offs that went to the browser.
int handed_off(const testing::LogCapture& log) {
  int n = 0;
  for (const auto& line : log.lines()) n += line.find(" in the browser") != std::string::npos;
  return n;
}

TEST_F(Portal, AnOutsideFrameThatFloodsTheDesktopHandsOffOnce) {
  testing::LogCapture log;
  const std::string away = w->outside.origin();
  w->click("flood");
  // Its 40 files reach the portal after its 40 mail addresses.
  ASSERT_TRUE(spin_until(
      [&] {
        int files = 0;
        for (const auto& line : log.lines()) {
          files +=
              line.find("a download from " + away + " goes to the browser") != std::string::npos;
        }
        return files == 40;
      },
      60s));
  EXPECT_EQ(handed_off(log), 1);
  EXPECT_LE(w->opened().size(), 1u);
  int said = 0;
  for (const auto& line : log.lines()) said += line.find("are dropped") != std::string::npos;
  EXPECT_EQ(said, 1);
  EXPECT_EQ(w->view->url(), w->links_page());
}

TEST_F(Portal, OneClickHandsOffOneOfItsManyNewWindows) {
  testing::LogCapture log;
  for (int click = 1; click <= 2; ++click) {
    w->press("many");
    // window.open returns once the program has answered it: when the loop
    // is done, every request of this click has been decided.
    ASSERT_TRUE(
        spin_until([&] { return js(w->view, "return window.manyDone === true;") == "true"; }));
    EXPECT_EQ(handed_off(log), click);
    EXPECT_EQ(js(w->view, "window.manyDone = false; return true;"), "true");
  }
  EXPECT_TRUE(w->was_opened(w->outside.origin() + "/opened?n=0"));
  EXPECT_FALSE(w->was_opened(w->outside.origin() + "/opened?n=1"));
}

TEST_F(Portal, ALegalLongDownloadNameIsShortenedToFit) {
  // 254 bytes: a legal name, too long with WebKit's partial suffix.
  const std::string name = std::string(250, 'n') + ".txt";
  w->portal.always("GET", "/files/long",
                   {200,
                    {{"Content-Type", "text/plain"},
                     {"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                    "long\n"});
  EXPECT_EQ(js(w->view,
               "const f = document.createElement('iframe'); f.src = '/files/long';"
               "document.body.appendChild(f); return true;"),
            "true");
  ASSERT_TRUE(spin_until([&] { return w->notices->all().size() == 1; }, 20s));
  EXPECT_EQ(w->notices->all(), std::vector<std::string>{"File saved"});
  EXPECT_EQ(testing::read_file(w->downloads / (std::string(240, 'n') + ".txt")), "long\n");
}

}  // namespace
}  // namespace tessavon::shell
