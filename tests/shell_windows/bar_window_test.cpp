// The floating bar under the test desktop's window manager (openbox, started
// by scripts/with-desktop), read back with xprop, xwininfo and xdotool: where
// it maps, the states the window manager gives it, the focus a call keeps
// while it maps and is clicked, how it steps aside and closes. These
// tests move the desktop's focus and pointer, so none runs beside them
// (RUN_SERIAL).

#include "shell/windows/bar_window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "platform/monitors.hpp"
#include "platform/web_view.hpp"
#include "recorder_api/snapshot.hpp"
#include "support/page_wait.hpp"
#include "support/x_tools.hpp"

namespace tessavon {
namespace {

using testing::output_of;
using testing::spin_until;
using testing::X;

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

class FloatingBar : public WindowKinds {
 protected:
  void TearDown() override {
    bar.reset();
    WindowKinds::TearDown();
  }
  shell::BarWindow& make(std::chrono::milliseconds close_delay = std::chrono::seconds(12)) {
    shell::BarWindow::Parts parts;
    parts.host = &platform::page_host();
    parts.status = &status;
    parts.dismissal = &dismissal;
    parts.main_in_front = [this] { return main_in_front; };
    parts.executor = runtime.executor();
    parts.close_delay = close_delay;
    bar.emplace(std::move(parts));
    return *bar;
  }
  // Opens the bar and waits until it shows: its X window, or "" when it does not.
  static std::string opened(shell::BarWindow& b) {
    if (!b.open_now()) return "";
    std::string window;
    if (!spin_until([&] {
          window = X::window(shell::kBarTitle);
          return !window.empty() && X::viewable(window);
        })) {
      return "";
    }
    settle();
    return window;
  }
  void set_phase(RecorderPhase phase) {
    status.change([&](RecorderSnapshot& b) { b.phase = phase; });
  }

  Runtime runtime;
  StatusBlock status{initial_snapshot("http://127.0.0.1:9")};
  BarDismissal dismissal;
  bool main_in_front = false;
  std::optional<shell::BarWindow> bar;
};

TEST_F(FloatingBar, MapsInTheWorkAreasCornerAboveTheCallWithoutTakingItsFocus) {
  // A focused window stands for the call.
  open(platform::WindowSpec{"call", "call", 300, 200, false});
  platform::page_host().show_window("call", true);
  std::string call;
  ASSERT_TRUE(spin_until([&] {
    call = X::window("call");
    return !call.empty() && X::active() == call;
  }));

  auto& b = make();
  const std::string window = opened(b);
  ASSERT_FALSE(window.empty());
  // 64 points, 16 in from the primary monitor's work area's right and bottom.
  const auto monitors = platform::list_monitors();
  ASSERT_FALSE(monitors.empty());
  platform::Monitor primary = monitors.front();
  for (const auto& m : monitors) {
    if (m.primary) primary = m;
  }
  const std::pair<int, int> corner{primary.work_area.x + primary.work_area.width - 80,
                                   primary.work_area.y + primary.work_area.height - 80};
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
  X::click(corner.first + 32, corner.second + 32);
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
  EXPECT_TRUE(spin_until([&] { return X::width(window) == shell::kBarOpenWidth; }))
      << X::width(window);
  b.expand_now(false, true);
  EXPECT_TRUE(spin_until([&] { return X::width(window) == 64; })) << X::width(window);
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

TEST_F(FloatingBar, NoLongerWantedItClosesAfterItsDelay) {
  auto& b = make(std::chrono::milliseconds(20));
  set_phase(RecorderPhase::Idle);
  b.open();
  ASSERT_TRUE(spin_until([&] { return platform::page_host().has_window("bar"); }));
  b.close_later();
  EXPECT_TRUE(spin_until([&] { return !platform::page_host().has_window("bar"); }));
  EXPECT_FALSE(b.exists());
}

}  // namespace
}  // namespace tessavon
