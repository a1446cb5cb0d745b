// Window "capture" and the minimise of window "main" that makes room for a
// screen moment, under the test desktop's window manager (openbox, started
// by scripts/with-desktop): where and how large the window opens, that it
// takes the focus, that its end is heard, and that window "main" counts as
// minimised only once the window manager has iconified it and its frame has
// left the screen. These tests move
// the desktop's focus, so none runs beside them (RUN_SERIAL).

#include "shell/windows/capture_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "platform/monitors.hpp"
#include "platform/web_view.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"
#include "support/page_wait.hpp"

namespace tessavon {
namespace {

using testing::js;
using testing::spin_until;

// Runs `fn` on a thread of its own while the main loop turns, as the
// blocking pool does; its result.
template <class F>
auto off_main(F fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(spin_until(
      [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return result.get();
}

class CaptureWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::start_web_views()) << "no display"; }
  void TearDown() override {
    for (const char* label : {shell::kCaptureWindow, shell::kMainWindow}) {
      if (host().has_window(label)) host().close_window(label);
    }
    (void)spin_until([] { return !host().has_window(shell::kCaptureWindow); });
  }
  static platform::PageHost& host() { return platform::page_host(); }
};

TEST_F(CaptureWindowTest, MainCountsAsMinimisedOnceTheWindowManagerIconifiedIt) {
  shell::CaptureWindow window(host());
  // No window "main": nothing to minimise.
  EXPECT_FALSE(off_main([&] { return window.minimise_main(); }));

  host().open_window({shell::kMainWindow, "Tessavon", 600, 400});
  host().show_window(shell::kMainWindow, true);
  ASSERT_TRUE(spin_until([] { return host().window_in_front(shell::kMainWindow); }));
  ASSERT_TRUE(spin_until([] { return host().frame_on_screen(shell::kMainWindow); }));
  EXPECT_TRUE(off_main([&] { return window.minimise_main(); }));
  EXPECT_TRUE(host().window_minimized(shell::kMainWindow));
  EXPECT_FALSE(host().window_in_front(shell::kMainWindow));
  // Off the screen with its frame, which the window manager animates away
  // after the window: a picture taken now does not show it.
  EXPECT_FALSE(host().frame_on_screen(shell::kMainWindow));
}

TEST_F(CaptureWindowTest, OpensWhereAndAsLargeAsAskedInFrontAndItsEndIsHeard) {
  const auto monitors = platform::list_monitors();
  ASSERT_FALSE(monitors.empty());
  const auto& area = monitors.front().work_area;
  const int x = area.x + (area.width - 960) / 2;
  const int y = area.y + (area.height - 720) / 2;

  shell::CaptureWindow window(host());
  std::atomic<int> ended{0};
  ASSERT_TRUE(window.open(x, y, 960, 720, [&] { ++ended; }).ok());
  EXPECT_TRUE(window.exists());
  window.reveal();
  ASSERT_TRUE(spin_until([] { return host().window_in_front(shell::kCaptureWindow); }));
  EXPECT_TRUE(spin_until([] {
    return host().window_size(shell::kCaptureWindow) == std::pair<int, int>{960, 720};
  }));
  EXPECT_TRUE(spin_until([&] {
    const auto at = host().window_position(shell::kCaptureWindow);
    return at && at->x == x && at->y == y;
  }));
  ASSERT_NE(host().find_view(shell::kCaptureWindow, shell::kCaptureView), nullptr);
  EXPECT_TRUE(spin_until([] {
    return host().find_view(shell::kCaptureWindow, shell::kCaptureView)->url() ==
           shell::page_url("/capture.html");
  }));

  // Minimised, it comes forward again.
  host().minimize_window(shell::kCaptureWindow);
  ASSERT_TRUE(spin_until([] { return host().window_minimized(shell::kCaptureWindow); }));
  window.bring_forward();
  EXPECT_TRUE(spin_until([] { return host().window_in_front(shell::kCaptureWindow); }));

  window.close();
  EXPECT_TRUE(spin_until([&] { return ended.load() == 1; }));
  EXPECT_FALSE(window.exists());
}

// Window "capture" is built hidden, its page loading, while the moment's
// picture is taken, and shows only once it is revealed and its page has
// loaded: never while the page is still on its way (WebKit then holds the
// main loop for the page's process, and keys typed then are lost), and
// never before it is revealed (it would be in its own picture). Its own
// pages are served here, as in the program; without them (the tests above)
// its load ends in a failure and the window shows then.
TEST_F(CaptureWindowTest, ShowsOnceRevealedAndItsPageHasLoaded) {
  // Kept to the end of the process, as the page host keeps what serves it.
  static auto* runtime = new Runtime();
  static auto* app =
      new context::AppContext(std::move(context::build_app_context("http://127.0.0.1:9").value()));
  static auto* commands = new shell::CommandBodies(runtime->executor());
  static auto* pages = new shell::PageShell(host(), *app, *commands);
  pages->start();

  for (const bool revealed_at_once : {false, true}) {
    SCOPED_TRACE(revealed_at_once ? "revealed as it opens" : "revealed once its page loaded");
    shell::CaptureWindow window(host());
    ASSERT_TRUE(window.open(160, 90, 960, 720, [] {}).ok());
    ASSERT_TRUE(window.exists());
    auto* view = host().find_view(shell::kCaptureWindow, shell::kCaptureView);
    ASSERT_NE(view, nullptr);
    if (revealed_at_once) window.reveal();
    EXPECT_FALSE(host().window_visible(shell::kCaptureWindow));
    if (!revealed_at_once) {
      ASSERT_TRUE(
          spin_until([&] { return js(view, "return document.readyState;") == "\"complete\""; }));
      EXPECT_FALSE(host().window_visible(shell::kCaptureWindow));
      window.reveal();
    }
    ASSERT_TRUE(spin_until([] { return host().window_visible(shell::kCaptureWindow); }));
    // Shown with the capture page's own document, and in front.
    EXPECT_EQ(js(view, "return location.href;"), "\"" + shell::page_url("/capture.html") + "\"");
    EXPECT_TRUE(spin_until([] { return host().window_in_front(shell::kCaptureWindow); }));
    window.close();
    ASSERT_TRUE(spin_until([] { return !host().has_window(shell::kCaptureWindow); }));
  }
}

}  // namespace
}  // namespace tessavon
