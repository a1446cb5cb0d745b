// The floating bar under the test desktop's window manager (openbox, started
// by scripts/with-desktop), read back with xprop and xwininfo, the pointer
// moved and clicked through XTest: where
// it maps, the states the window manager gives it, the focus a call keeps
// while it maps and is clicked, how it steps aside and closes. These
// tests move the desktop's focus and pointer, so none runs beside them
// (RUN_SERIAL).

#include "shell/windows/bar_window.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "platform/linux/page_host_native.hpp"
#include "platform/monitors.hpp"
#include "platform/web_view.hpp"
#include "recorder_api/snapshot.hpp"
#include "shell/commands/bar_commands.hpp"
#include "shell/page_shell.hpp"
#include "support/log_capture.hpp"
#include "support/page_wait.hpp"
#include "support/test_windows.hpp"
#include "support/x_tools.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

// Xlib's macros would replace names of the tests' own.
#undef None
#undef Bool
#undef Status

namespace tessavon {
namespace {

namespace asio = boost::asio;
using testing::output_of;
using testing::spin_until;

// The X server's word on windows through the desktop's own tools, with the
// program's windows found by their label and the pointer moved as the user's
// hand would (XTest).
struct X : testing::X {
  // The X window of the program's window `label`; empty when it has none.
  static std::string window(const std::string& label) {
    GtkWindow* window = platform::native_window(label);
    GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    return gdk != nullptr ? std::to_string(gdk_x11_window_get_xid(gdk)) : "";
  }
  // The pointer to (x, y) on the root, in the X server's pixels.
  static void pointer_to(int x, int y) {
    xcb_connection_t* c = connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    done(c);
  }
  // A click of the first button at (x, y).
  static void click(int x, int y) {
    press_at(x, y);
    let_go();
  }
  // The first button pressed at (x, y), as a hand moves there and presses
  // at once.
  static void press_at(int x, int y) {
    xcb_connection_t* c = connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    done(c);
  }
  static void let_go() {
    xcb_connection_t* c = connection();
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    done(c);
  }

 private:
  static xcb_connection_t* connection() {
    static xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    return c;
  }
  // Until the server has carried out what was sent.
  static void done(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

// Time the test moves by hand: each wait ends once the time has been moved
// to its end.
class SteppedTime {
 public:
  using Woken = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit SteppedTime(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait() {
    return [this](std::chrono::milliseconds delay) -> asio::awaitable<void> {
      auto woken = std::make_shared<Woken>(executor_, 1);
      {
        std::lock_guard lock(lock_);
        asked_ = delay;
        pending_.push_back({now_ + delay, woken});
      }
      auto receive = woken->async_receive(asio::as_tuple(asio::use_awaitable));
      (void)co_await std::move(receive);
    };
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(lock_);
    now_ += by;
    std::erase_if(pending_, [&](const Pending& p) {
      if (p.end > now_) return false;
      (void)p.woken->try_send(boost::system::error_code{});
      return true;
    });
  }
  std::size_t waiting() {
    std::lock_guard lock(lock_);
    return pending_.size();
  }
  // Until `count` waits have begun and not ended.
  bool until_waiting(std::size_t count) {
    return spin_until([&] { return waiting() == count; });
  }
  std::chrono::milliseconds asked() {
    std::lock_guard lock(lock_);
    return asked_;
  }

 private:
  struct Pending {
    std::chrono::milliseconds end;
    std::shared_ptr<Woken> woken;
  };
  asio::any_io_executor executor_;
  std::mutex lock_;
  std::chrono::milliseconds now_{0};
  std::chrono::milliseconds asked_{0};
  std::vector<Pending> pending_;
};

// Lets the main loop answer what the window manager asked meanwhile.
void settle() {
  (void)spin_until([] { return false; }, std::chrono::milliseconds(300));
}

class WindowKinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    ASSERT_NE(output_of("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id"),
              std::string::npos)
        << "no window manager runs (scripts/with-desktop starts one)";
  }
  void TearDown() override {
    for (const auto& label : opened_) platform::page_host().close_window(label);
  }
  void open(const platform::WindowSpec& spec) {
    platform::page_host().open_window(spec);
    opened_.push_back(spec.label);
  }
  std::vector<std::string> opened_;
};

// ---- the floating bar ------------------------------------------------------------------

// The program's pages served and their calls answered, as in the program,
// for the whole process (before the first web view); the bar's commands
// reach the test's bar of the moment.
struct Pages {
  Runtime runtime{1, 1};
  std::optional<context::AppContext> app;
  shell::CommandBodies commands{runtime.executor()};
  std::unique_ptr<shell::PageShell> shell;

  static Pages& get() {
    static Pages* pages = new Pages();  // lives as long as WebKit
    return *pages;
  }
  void serve_bar(shell::BarWindow* bar) {
    shell::add_bar_commands(commands, {bar, nullptr, nullptr});
  }

 private:
  Pages() {
    auto built = context::build_app_context("http://127.0.0.1:9");
    if (!built) throw std::runtime_error(built.error());
    app.emplace(std::move(built.value()));
    shell = std::make_unique<shell::PageShell>(platform::page_host(), *app, commands);
    shell->start();
  }
};

// The primary monitor, whose scale turns the bar's points into the X
// server's pixels.
platform::Monitor primary_monitor() {
  const auto monitors = platform::list_monitors();
  platform::Monitor primary = monitors.empty() ? platform::Monitor{} : monitors.front();
  for (const auto& m : monitors) {
    if (m.primary) primary = m;
  }
  return primary;
}

int pixels(int points) {
  return static_cast<int>(points * primary_monitor().scale);
}

class FloatingBar : public WindowKinds {
 protected:
  static void SetUpTestSuite() {
    WindowKinds::SetUpTestSuite();
    (void)Pages::get();
  }
  void SetUp() override {
    // The pointer away from where the bar opens.
    X::pointer_to(10, 10);
  }
  void TearDown() override {
    Pages::get().serve_bar(nullptr);
    bar.reset();
    WindowKinds::TearDown();
  }
  shell::BarWindow& make() {
    shell::BarWindow::Parts parts;
    parts.host = &platform::page_host();
    parts.status = &status;
    parts.dismissal = &dismissal;
    parts.main_in_front = [this] {
      return main_in_front_of_desktop ? platform::page_host().window_in_front("main")
                                      : main_in_front;
    };
    parts.executor = runtime.executor();
    parts.wait = time.wait();
    bar.emplace(std::move(parts));
    Pages::get().serve_bar(&*bar);
    return *bar;
  }
  // Opens the bar and waits until it shows: its X window, or "" when it does not.
  static std::string opened(shell::BarWindow& b) {
    if (!b.open_now()) return "";
    std::string window;
    if (!spin_until([&] {
          window = X::window(shell::kBarWindow);
          return !window.empty() && X::viewable(window);
        })) {
      return "";
    }
    settle();
    return window;
  }
  // The bar's page once its own document has loaded (not the empty one
  // before it); none when it did not.
  static platform::WebView* loaded_page() {
    platform::WebView* page = platform::page_host().find_view(shell::kBarWindow, shell::kBarView);
    if (page == nullptr) return nullptr;
    const std::string loaded = "[\"" + shell::page_url("/bar.html") + "\",\"complete\"]";
    if (!spin_until([&] {
          return testing::js(page, "return [location.href, document.readyState]") == loaded;
        })) {
      return nullptr;
    }
    return page;
  }
  // A focused window that stands for the call: its X window, or "" when it
  // did not take the focus.
  std::string focused_call() {
    open(platform::WindowSpec{"call", "call", 300, 200, false});
    platform::page_host().show_window("call", true);
    std::string call;
    const bool focused = spin_until([&] {
      call = X::window("call");
      return !call.empty() && X::active() == call;
    });
    return focused ? call : "";
  }
  // The call's window focused with window "main" minimised, as while a
  // call is recorded: the call's X window, or "" when the desktop did not
  // get there.
  std::string call_behind_minimised_main() {
    auto& host = platform::page_host();
    const std::string call = focused_call();
    if (call.empty()) return "";
    open(platform::WindowSpec{"main", "Tessavon", 400, 300, false});
    host.show_window("main", true);
    if (!spin_until([&] { return host.window_in_front("main"); })) return "";
    host.minimize_window("main");
    if (!spin_until([&] { return host.window_minimized("main"); })) return "";
    return activate_call() ? call : "";
  }
  // Makes the call's window the active one again.
  static bool activate_call() {
    platform::page_host().show_window("call", true);
    return spin_until([] { return X::active() == X::window("call"); });
  }
  void set_phase(RecorderPhase phase) {
    status.change([&](RecorderSnapshot& b) { b.phase = phase; });
  }

  Runtime runtime;
  SteppedTime time{runtime.executor()};
  StatusBlock status{initial_snapshot("http://127.0.0.1:9")};
  BarDismissal dismissal;
  bool main_in_front = false;
  // Window "main" read from the desktop, as the program reads it.
  bool main_in_front_of_desktop = false;
  std::optional<shell::BarWindow> bar;
};

// The desktop has a panel at its foot and, as Xvfb and many single-screen
// machines, no output marked primary.
TEST_F(FloatingBar, MapsInTheWorkAreasCornerAboveTheCallWithoutTakingItsFocus) {
  ASSERT_FALSE(X::has_primary_output()) << "the test desktop's screen has a primary output";
  testing::TestWindows desktop;
  const int panel = desktop.dock(48);
  std::optional<std::array<int, 4>> work;
  ASSERT_TRUE(spin_until([&] {
    work = X::work_area();
    return work && (*work)[1] + (*work)[3] == panel;
  })) << "the window manager did not leave the panel out of the work area: "
      << testing::output_of("xprop -root _NET_WORKAREA _NET_CURRENT_DESKTOP") << " panel at "
      << panel;
  const std::string call = focused_call();
  ASSERT_FALSE(call.empty());

  auto& b = make();
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  // 64 points, 16 in from the right and bottom of the work area the window
  // manager gives.
  const auto [left, top, width, height] = *work;
  const std::pair<int, int> corner{left + width - pixels(80), top + height - pixels(80)};
  EXPECT_TRUE(spin_until([&] { return X::width(window) == pixels(64); })) << X::width(window);
  EXPECT_TRUE(spin_until([&] { return X::frame_at(window) == corner; }))
      << X::property(window, "_NET_FRAME_EXTENTS");
  for (const char* state :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_TRUE(X::has_state(window, state)) << state;
  }
  // On every workspace: openbox says so with the desktop "all".
  EXPECT_NE(X::property(window, "_NET_WM_DESKTOP").find("= 4294967295"), std::string::npos);
  EXPECT_NE(X::property(window, "WM_HINTS").find("accepts input or input focus: False"),
            std::string::npos);
  EXPECT_NE(X::property(window, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_UTILITY"),
            std::string::npos);
  EXPECT_EQ(X::active(), call);
  // A click on it leaves the call focused.
  X::click(corner.first + pixels(32), corner.second + pixels(32));
  settle();
  EXPECT_EQ(X::active(), call);
  EXPECT_FALSE(platform::page_host().window_in_front("bar"));
}

// The window cannot be resized by hand, yet its page opens it wide and
// closes it back to its square.
TEST_F(FloatingBar, OpensWideTowardsTheMiddleAndBackToItsSquare) {
  auto& b = make();
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  b.expand_now(true, true);
  EXPECT_TRUE(spin_until([&] { return X::width(window) == pixels(shell::kBarOpenWidth); }))
      << X::width(window);
  b.expand_now(false, true);
  EXPECT_TRUE(spin_until([&] { return X::width(window) == pixels(64); })) << X::width(window);
}

// Opened wide and closed again while the main loop does not turn, as on a
// loaded machine, where GTK's next layout comes seconds later: the window
// manager takes the new place and the new width as one, so the window never
// stands moved at its old width (a pointer resting on the bar would leave
// it there, and the bar would close under it).
TEST_F(FloatingBar, ItsPlaceAndWidthChangeAsOneWhileTheMainLoopIsHeld) {
  auto& b = make();
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  const auto rest = X::frame_at(window);
  ASSERT_TRUE(rest);
  const std::pair<int, int> wide{rest->first - pixels(shell::kBarOpenWidth - shell::kBarSize),
                                 rest->second};
  // Read back from the X server while this thread, the main loop's, waits.
  const auto without_turning = [](const std::function<bool()>& done) {
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > hang) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  b.expand_now(true, true);
  EXPECT_TRUE(without_turning([&] {
    return X::width(window) == pixels(shell::kBarOpenWidth) && X::frame_at(window) == wide;
  })) << X::width(window);
  settle();
  b.expand_now(false, true);
  EXPECT_TRUE(without_turning([&] {
    return X::width(window) == pixels(shell::kBarSize) && X::frame_at(window) == rest;
  })) << X::width(window);
}

// With its page and its pointer watch, as the user meets it: the pointer
// resting on it opens it towards the screen's middle, and leaving it closes
// it back to its square; the call keeps the focus throughout.
TEST_F(FloatingBar, ThePointerOnItOpensItTowardsTheMiddleAndOffItClosesIt) {
  const std::string call = focused_call();
  ASSERT_FALSE(call.empty());
  auto& b = make();
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  ASSERT_NE(loaded_page(), nullptr);
  const auto rest = X::frame_at(window);
  ASSERT_TRUE(rest);
  const int middle = pixels(32);
  auto width_is = [&](int points) {
    return spin_until([&] { return X::width(window) == pixels(points); });
  };

  // The pointer resting on it opens it towards the middle: its right edge stays.
  X::pointer_to(rest->first + middle, rest->second + middle);
  EXPECT_TRUE(width_is(shell::kBarOpenWidth)) << X::width(window);
  const std::pair<int, int> wide{rest->first - pixels(shell::kBarOpenWidth - shell::kBarSize),
                                 rest->second};
  EXPECT_TRUE(spin_until([&] { return X::frame_at(window) == wide; }));
  X::pointer_to(10, 10);
  EXPECT_TRUE(width_is(shell::kBarSize)) << X::width(window);
  EXPECT_TRUE(spin_until([&] { return X::frame_at(window) == rest; }));
  EXPECT_EQ(X::active(), call);
}

// A click lands on the square with the pointer, and the hover then widens
// the bar under it: the click opens the bar and presses nothing that slid
// under the pointer (Hide ends where the circle was), also after the hover
// has opened and closed it once. Once the bar stands wide, Hide works.
TEST_F(FloatingBar, AClickOnTheSquareOpensItAfterAHoverCycleAndHideActsOnlyOnceItStandsWide) {
  const std::string call = focused_call();
  ASSERT_FALSE(call.empty());
  status.change([](RecorderSnapshot& s) {
    s.phase = RecorderPhase::Recording;
    s.session_id = "s1";
  });
  auto& b = make();
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  platform::WebView* page = loaded_page();
  ASSERT_NE(page, nullptr);
  const auto rest = X::frame_at(window);
  ASSERT_TRUE(rest);
  const int cx = rest->first + pixels(32);
  const int cy = rest->second + pixels(32);
  auto width_is = [&](int points) {
    return spin_until([&] { return X::width(window) == pixels(points); });
  };

  // Once open under the hover and closed again.
  X::pointer_to(cx, cy);
  ASSERT_TRUE(width_is(shell::kBarOpenWidth)) << X::width(window);
  X::pointer_to(10, 10);
  ASSERT_TRUE(width_is(shell::kBarSize)) << X::width(window);
  ASSERT_TRUE(spin_until([&] { return X::frame_at(window) == rest; }));

  // The page counts the releases it has handled and each time it closes.
  ASSERT_EQ(testing::js(page,
                        "window.__ups = 0; window.__closes = 0;"
                        "addEventListener('pointerup', () => { window.__ups++; }, true);"
                        "let open = document.body.classList.contains('open');"
                        "new MutationObserver(() => {"
                        "  const now = document.body.classList.contains('open');"
                        "  if (open && !now) window.__closes++;"
                        "  open = now;"
                        "}).observe(document.body, {attributes: true});"
                        "return 1"),
            "1");
  X::click(cx, cy);
  EXPECT_TRUE(spin_until([&] {
    return testing::js(page, "return window.__ups") == "1" &&
           X::width(window) == pixels(shell::kBarOpenWidth);
  })) << X::width(window);
  EXPECT_EQ(testing::js(page, "return window.__closes"), "0") << "the click closed it";
  EXPECT_TRUE(platform::page_host().has_window(shell::kBarWindow)) << "the click pressed Hide";
  EXPECT_FALSE(dismissal.dismissed_for(std::string("s1")));
  EXPECT_EQ(X::active(), call);

  // Once it stands wide, a click on Hide puts it away for the meeting.
  ASSERT_TRUE(spin_until([&] {
    return testing::js(page, "return document.body.classList.contains('wide')") == "true";
  }));
  const auto wide = X::frame_at(window);
  ASSERT_TRUE(wide);
  const auto hide = nlohmann::json::parse(
      testing::js(page,
                  "const r = document.getElementById('hide').getBoundingClientRect();"
                  "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]"));
  X::click(wide->first + pixels(hide[0].get<int>()), wide->second + pixels(hide[1].get<int>()));
  EXPECT_TRUE(spin_until([&] { return !platform::page_host().has_window(shell::kBarWindow); }));
  EXPECT_TRUE(dismissal.dismissed_for(std::string("s1")));
  X::pointer_to(10, 10);
}

// As the program has it, window "main" is in front while it is shown, not
// minimised and the window manager's active window; the interface tick then
// puts the bar aside, and brings it back once another window is active.
TEST_F(FloatingBar, WindowMainTakingTheFocusPutsItAsideAtTheNextTickAndLosingItBringsItBack) {
  auto& host = platform::page_host();
  const std::string call = focused_call();
  ASSERT_FALSE(call.empty());
  auto& b = make();
  main_in_front_of_desktop = true;
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  const auto rest = X::frame_at(window);
  ASSERT_TRUE(rest);

  open(platform::WindowSpec{"main", "Tessavon", 400, 300, false});
  host.show_window("main", true);
  std::string main_window;
  ASSERT_TRUE(spin_until([&] {
    main_window = X::window("main");
    return !main_window.empty() && X::active() == main_window && host.window_in_front("main");
  })) << X::active();
  // Until the tick, nothing moves it.
  EXPECT_TRUE(host.window_visible(shell::kBarWindow));
  b.follow_focus();
  EXPECT_TRUE(spin_until([&] { return !X::viewable(window); }));
  EXPECT_FALSE(host.window_visible(shell::kBarWindow));

  // Another window active: the next tick brings it back where it stood.
  host.show_window("call", true);
  ASSERT_TRUE(spin_until([&] { return X::active() == call && !host.window_in_front("main"); }))
      << X::active();
  EXPECT_FALSE(host.window_visible(shell::kBarWindow));
  b.follow_focus();
  EXPECT_TRUE(spin_until([&] { return X::viewable(window) && X::frame_at(window) == rest; }));
  EXPECT_EQ(X::active(), call) << "the bar took the focus as it came back";

  // Window "main" minimised is not in front, though it was active last.
  host.show_window("main", true);
  ASSERT_TRUE(spin_until([&] { return host.window_in_front("main"); }));
  b.follow_focus();
  ASSERT_TRUE(spin_until([&] { return !X::viewable(window); }));
  host.minimize_window("main");
  ASSERT_TRUE(spin_until([&] { return host.window_minimized("main"); }));
  b.follow_focus();
  EXPECT_TRUE(spin_until([&] { return X::viewable(window); }));
}

// A screen moment's hiding of the program's windows for its picture, and
// their showing again.
void take_a_moment() {
  auto& host = platform::page_host();
  std::vector<std::string> hidden;
  bool hid = false;
  host.hide_own_windows(std::chrono::seconds(5), [&](std::vector<std::string> labels, bool) {
    hidden = std::move(labels);
    hid = true;
  });
  ASSERT_TRUE(spin_until([&] { return hid; }));
  host.show_own_windows(hidden);
}

// Whether window `id` shows wholly inside the work area the window manager
// gives.
bool inside_work_area(const std::string& id) {
  const auto at = X::frame_at(id);
  const auto work = X::work_area();
  if (!at || !work) return false;
  const auto [left, top, width, height] = *work;
  return X::viewable(id) && at->first >= left && at->second >= top &&
         at->first + X::width(id) <= left + width && at->second + X::height(id) <= top + height;
}

// During a recording with window "main" minimised, the pointer opens the
// bar; window "main" comes to the front while it stands open, so the bar
// steps aside, and its page closes it there once the pointer has left; then
// window "main" is minimised again. The bar comes back as the square it was,
// where it was, and stays there through a screen moment (its windows hidden
// for the picture and shown again) and the next hover.
TEST_F(FloatingBar, SteppingAsideWhileOpenAndAMomentAfterItLeaveItWhereItWas) {
  auto& host = platform::page_host();
  const std::string call = call_behind_minimised_main();
  ASSERT_FALSE(call.empty());

  auto& b = make();
  main_in_front_of_desktop = true;
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  ASSERT_NE(loaded_page(), nullptr);
  const auto rest = X::frame_at(window);
  ASSERT_TRUE(rest);
  ASSERT_TRUE(inside_work_area(window));
  auto width_is = [&](int points) {
    return spin_until([&] { return X::width(window) == pixels(points); });
  };
  const auto at_rest = [&] {
    return spin_until([&] {
      return X::viewable(window) && X::frame_at(window) == rest &&
             X::width(window) == pixels(shell::kBarSize);
    });
  };

  // The pointer opens it towards the middle.
  X::pointer_to(rest->first + pixels(32), rest->second + pixels(32));
  ASSERT_TRUE(width_is(shell::kBarOpenWidth)) << X::width(window);

  // Window "main" comes to the front: the next tick puts the bar aside.
  host.show_window("main", true);
  ASSERT_TRUE(spin_until([&] { return host.window_in_front("main"); }));
  b.follow_focus();
  ASSERT_TRUE(spin_until([&] { return !X::viewable(window); }));
  // The pointer leaves; the page closes the bar while it is aside.
  X::pointer_to(10, 10);
  ASSERT_TRUE(spin_until([&] { return b.state() == shell::BarState::Closed; }));
  settle();

  // Window "main" minimised again: the bar is back, a square where it was.
  host.minimize_window("main");
  ASSERT_TRUE(spin_until([&] { return host.window_minimized("main"); }));
  b.follow_focus();
  EXPECT_TRUE(at_rest()) << "at " << X::frame_at(window)->first << ", "
                         << X::frame_at(window)->second << " " << X::width(window) << " wide";
  EXPECT_TRUE(inside_work_area(window));

  // A screen moment hides the program's windows for its picture and shows
  // them again: the bar shows where it was.
  take_a_moment();
  EXPECT_TRUE(at_rest()) << "at " << X::frame_at(window)->first << ", "
                         << X::frame_at(window)->second;
  EXPECT_TRUE(inside_work_area(window));

  // Hovered, it opens whole on the screen, and closes back to its square.
  X::pointer_to(rest->first + pixels(32), rest->second + pixels(32));
  EXPECT_TRUE(width_is(shell::kBarOpenWidth)) << X::width(window);
  EXPECT_TRUE(spin_until([&] { return inside_work_area(window); }));
  X::pointer_to(10, 10);
  EXPECT_TRUE(at_rest());
  EXPECT_EQ(X::active(), call);
}

// The place the user drags the bar to is where it comes back, after it
// stepped aside and after a screen moment; dragged past the screen's edge,
// it stops at the nearest place where it shows whole, and comes back there.
TEST_F(FloatingBar, ItComesBackWhereItWasDraggedOrTheNearestPlaceWhereItShowsWhole) {
  auto& b = make();
  const std::string window = opened(b);
  platform::WebView* page = window.empty() ? nullptr : loaded_page();
  ASSERT_NE(page, nullptr) << "the bar did not open with its page";
  const auto rest = X::frame_at(window);
  const auto work = X::work_area();
  ASSERT_TRUE(rest && work);
  // The page's drag moves its window by the shell's command, in points.
  const auto drag_to = [&](int x, int y) {
    return testing::js(page, "return await window.T.invoke('window:set_position', {x: " +
                                 std::to_string(x) + ", y: " + std::to_string(y) + "})");
  };
  struct Way {
    const char* name;
    std::function<void()> away_and_back;
  };
  const std::vector<Way> ways = {
      {"stepping aside for window \"main\"",
       [&] {
         main_in_front = true;
         b.follow_focus_now();
         EXPECT_TRUE(spin_until([&] { return !X::viewable(window); }));
         main_in_front = false;
         b.follow_focus_now();
       }},
      {"a screen moment", [] { take_a_moment(); }},
  };
  const int scale = pixels(1);
  const auto [left, top, width, height] = *work;
  int step = 0;
  for (const auto& way : ways) {
    // Somewhere else on the screen each time.
    step += 100;
    const std::pair<int, int> dragged{rest->first - pixels(300 + step),
                                      rest->second - pixels(200 + step)};
    ASSERT_EQ(drag_to(dragged.first / scale, dragged.second / scale), "null") << way.name;
    ASSERT_TRUE(spin_until([&] { return X::frame_at(window) == dragged; })) << way.name;
    settle();
    way.away_and_back();
    EXPECT_TRUE(spin_until([&] { return X::viewable(window) && X::frame_at(window) == dragged; }))
        << way.name << ": at " << X::frame_at(window)->first << ", " << X::frame_at(window)->second;

    // Past the right edge by 40 points of its 64: whole at that edge.
    const int off = (left + width) / scale - 24;
    ASSERT_EQ(drag_to(off, dragged.second / scale), "null") << way.name;
    const std::pair<int, int> edge{left + width - pixels(shell::kBarSize), dragged.second};
    ASSERT_TRUE(spin_until([&] { return X::frame_at(window) == edge; })) << way.name;
    settle();
    way.away_and_back();
    EXPECT_TRUE(spin_until([&] { return X::viewable(window) && X::frame_at(window) == edge; }))
        << way.name << ": at " << X::frame_at(window)->first << ", " << X::frame_at(window)->second;
    EXPECT_TRUE(inside_work_area(window)) << way.name;
  }
}

// During a recording with window "main" minimised, the closed bar dragged
// by its circle as a hand drags it: pressed, moved slowly (a few pixels at a
// time, each once the bar has followed), let go. Wherever it goes (the
// screen's right half, a top corner), it never opens on the way nor while
// the pointer rests on it after the drop, it lands where it was let go (the
// circle under the pointer), at the nearest place where it shows whole when
// the square would not, and the hover opens it from there, whole on the
// screen.
TEST_F(FloatingBar, ASlowDragNeverOpensItAndItLandsWhereItIsLetGoWhollyOnTheScreen) {
  auto& host = platform::page_host();
  const std::string call = call_behind_minimised_main();
  ASSERT_FALSE(call.empty());
  set_phase(RecorderPhase::Recording);
  auto& b = make();
  main_in_front_of_desktop = true;
  const std::string window = opened(b);
  platform::WebView* page = window.empty() ? nullptr : loaded_page();
  ASSERT_NE(page, nullptr) << "the bar did not open with its page";
  const auto work = X::work_area();
  ASSERT_TRUE(work);
  const auto [left, top, width, height] = *work;
  const int square = pixels(shell::kBarSize);
  const int open_width = pixels(shell::kBarOpenWidth);
  const int grab = pixels(32);
  // The page counts the presses it hears, the pointer's comings and goings
  // the watch tells it of, and each time it opens.
  ASSERT_EQ(testing::js(page,
                        "window.__downs = 0; window.__enters = 0; window.__leaves = 0;"
                        "window.__opens = 0;"
                        "addEventListener('pointerdown', () => { window.__downs++; }, true);"
                        "const root = document.documentElement;"
                        "root.addEventListener('mouseenter', () => { window.__enters++; });"
                        "root.addEventListener('mouseleave', () => { window.__leaves++; });"
                        "new MutationObserver(() => {"
                        "  if (document.body.classList.contains('open')) window.__opens++;"
                        "}).observe(document.body, {attributes: true});"
                        "return 1"),
            "1");
  const auto count = [&](const char* name) {
    return std::stoi(testing::js(page, std::string("return window.") + name));
  };
  // Where the square lands with the circle let go at (x, y): the circle
  // under the pointer, moved the least it takes to show whole.
  const auto landing = [&](int x, int y) {
    return std::pair{std::clamp(x - grab, left, left + width - square),
                     std::clamp(y - grab, top, top + height - square)};
  };
  const auto away = [&] { X::pointer_to(left + width / 2, top + height - pixels(20)); };

  struct Drop {
    const char* name;
    std::pair<int, int> at;  // where the circle is let go
  };
  const Drop drops[] = {
      {"right of the middle", {left + width / 2 + pixels(8), top + height / 2}},
      {"the top left corner", {left + pixels(5), top + pixels(5)}},
      {"the top right corner", {left + width - pixels(5), top + pixels(5)}},
  };
  for (const Drop& drop : drops) {
    SCOPED_TRACE(drop.name);
    ASSERT_TRUE(spin_until([&] { return X::width(window) == square; }));
    const auto from = X::frame_at(window);
    ASSERT_TRUE(from);
    const int downs = count("__downs");
    X::press_at(from->first + grab, from->second + grab);
    ASSERT_TRUE(spin_until([&] { return count("__downs") == downs + 1; }));
    const int opens = count("__opens");

    // Slowly, at most 24 pixels a step (the pointer stays on the circle),
    // each step once the bar has followed, as the program sees its window.
    std::pair<int, int> pointer{from->first + grab, from->second + grab};
    const int dx = drop.at.first - pointer.first;
    const int dy = drop.at.second - pointer.second;
    const int steps = std::max(std::abs(dx), std::abs(dy)) / pixels(24) + 1;
    for (int i = 1; i <= steps; ++i) {
      pointer = {pointer.first + (drop.at.first - pointer.first) / (steps - i + 1),
                 pointer.second + (drop.at.second - pointer.second) / (steps - i + 1)};
      X::pointer_to(pointer.first, pointer.second);
      const auto to = landing(pointer.first, pointer.second);
      const auto at_step = [&] {
        const auto at = host.window_position(shell::kBarWindow);
        const auto size = host.window_size(shell::kBarWindow);
        return std::pair{at ? pixels(at->x) : -1, at ? pixels(at->y) : -1} == to ||
               (size && size->first != shell::kBarSize);
      };
      ASSERT_TRUE(spin_until(at_step) && X::width(window) == square)
          << "step " << i << " of " << steps << ": at " << X::frame_at(window)->first << ", "
          << X::frame_at(window)->second << " " << X::width(window) << " wide, not at " << to.first
          << ", " << to.second;
    }
    X::let_go();
    const auto landed = landing(drop.at.first, drop.at.second);
    // Let go, the pointer resting on it: the watch tells the page twice
    // more that it is there, and the bar stays a square where it landed.
    const int enters = count("__enters");
    EXPECT_TRUE(spin_until([&] { return count("__enters") >= enters + 2; }));
    EXPECT_EQ(count("__opens"), opens) << "it opened during the drag or after the drop";
    EXPECT_EQ(X::width(window), square);
    EXPECT_EQ(X::frame_at(window), landed)
        << "at " << X::frame_at(window)->first << ", " << X::frame_at(window)->second;
    EXPECT_TRUE(inside_work_area(window));

    // Away and back: the hover opens it around the circle, whole on the
    // screen; away again, it is the square where it landed. (A leave
    // counts once it has lasted 450 ms.)
    const int leaves = count("__leaves");
    away();
    ASSERT_TRUE(spin_until([&] { return count("__leaves") > leaves; }));
    (void)spin_until([] { return false; }, std::chrono::milliseconds(600));
    X::pointer_to(landed.first + grab, landed.second + grab);
    EXPECT_TRUE(spin_until([&] {
      const auto at = X::frame_at(window);
      return X::width(window) == open_width && at && at->second == landed.second &&
             (at->first == landed.first || at->first + open_width - square == landed.first);
    })) << "at "
        << X::frame_at(window)->first << ", " << X::frame_at(window)->second << " "
        << X::width(window) << " wide";
    EXPECT_TRUE(inside_work_area(window));
    away();
    EXPECT_TRUE(
        spin_until([&] { return X::width(window) == square && X::frame_at(window) == landed; }));
  }
  EXPECT_EQ(X::active(), call);
}

TEST_F(FloatingBar, StepsAsideForMainAndClosesOnlyWhenNotWanted) {
  auto& b = make();
  auto& host = platform::page_host();
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  const auto rest = X::frame_at(window);
  ASSERT_TRUE(rest);

  // Window "main" in front: it steps aside; behind: it is back where it was.
  main_in_front = true;
  b.follow_focus_now();
  EXPECT_TRUE(spin_until([&] { return !X::viewable(window); }));
  b.follow_focus_now();  // once aside, it stays aside
  main_in_front = false;
  b.follow_focus_now();
  EXPECT_TRUE(spin_until([&] { return X::viewable(window) && X::frame_at(window) == rest; }));

  // Its page's leave fade ends: it stays while the recorder wants it.
  set_phase(RecorderPhase::Recording);
  b.done();
  EXPECT_TRUE(host.has_window("bar"));
  set_phase(RecorderPhase::Idle);
  b.done();
  EXPECT_FALSE(host.has_window("bar"));
  EXPECT_FALSE(b.exists());
}

TEST_F(FloatingBar, HideKeepsItAwayForTheMeetingItShows) {
  auto& b = make();
  status.change([](RecorderSnapshot& s) {
    s.phase = RecorderPhase::Recording;
    s.session_id = "s1";
  });
  ASSERT_TRUE(b.open_now());
  b.dismiss();
  EXPECT_FALSE(platform::page_host().has_window("bar"));
  EXPECT_TRUE(dismissal.dismissed_for(std::string("s1")));
  EXPECT_FALSE(dismissal.dismissed_for(std::string("s2")));
  // The record shortcut's first press brings it back and lifts the mark.
  EXPECT_TRUE(b.bring_up_now());
  EXPECT_TRUE(platform::page_host().has_window("bar"));
  EXPECT_FALSE(dismissal.dismissed_for(std::string("s1")));
  // Not while window "main" is in front: it stands, but aside.
  main_in_front = true;
  EXPECT_FALSE(b.bring_up_now());
}

TEST_F(FloatingBar, NoLongerWantedItClosesTwelveSecondsLaterUnlessWantedAgain) {
  testing::LogCapture log;
  auto& b = make();
  auto& host = platform::page_host();
  set_phase(RecorderPhase::Idle);
  b.open();
  ASSERT_TRUE(spin_until([&] { return host.has_window("bar"); }));

  // Wanted again before its time: it stays.
  b.close_later();
  ASSERT_TRUE(time.until_waiting(1));
  time.advance(std::chrono::milliseconds(11999));
  EXPECT_EQ(time.waiting(), 1u);
  set_phase(RecorderPhase::Recording);
  time.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(spin_until([&] { return log.contains("wanted again and stays"); }));
  EXPECT_TRUE(host.has_window("bar"));
  EXPECT_TRUE(b.exists());

  // Not wanted: still there a moment before 12 s, gone at 12 s.
  set_phase(RecorderPhase::Idle);
  b.close_later();
  ASSERT_TRUE(time.until_waiting(1));
  EXPECT_EQ(time.asked(), std::chrono::milliseconds(12000));
  time.advance(std::chrono::milliseconds(11999));
  EXPECT_TRUE(host.has_window("bar"));
  time.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(spin_until([&] { return !host.has_window("bar"); }));
  EXPECT_FALSE(b.exists());
  EXPECT_TRUE(log.contains("floating bar closed: no longer wanted"));
}

}  // namespace
}  // namespace tessavon
