#include "platform/monitors.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/private_x.hpp"

namespace tessavon::platform {
namespace {

// A 3200 x 1080 screen split by xrandr into a primary 1920 x 1080 monitor
// on the left and a 1280 x 1024 one on its right, as a laptop with a second
// screen is seen.
class MonitorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(x_.ready()) << x_.error();
    // The monitors last while a client is connected: the fixture's own
    // connection keeps the server from resetting between the commands.
    ASSERT_EQ(xrandr("--setmonitor '*Left' 1920/508x1080/286+0+0 screen"), 0);
    ASSERT_EQ(xrandr("--setmonitor Right 1280/340x1024/270+1920+0 none"), 0);
    unsetenv("GDK_SCALE");
  }

  int xrandr(const std::string& args) {
    return std::system(("DISPLAY=" + x_.display() + " xrandr " + args + " >/dev/null").c_str());
  }

  // A window manager that keeps `hints` up to date.
  void window_manager(const std::vector<std::string>& hints) {
    const xcb_window_t check = x_.make_window(0, 0, 1, 1, false);
    x_.set_cardinals(XCB_WINDOW_NONE, "_NET_SUPPORTING_WM_CHECK", "WINDOW", {check});
    x_.set_cardinals(check, "_NET_SUPPORTING_WM_CHECK", "WINDOW", {check});
    std::vector<std::uint32_t> atoms;
    for (const auto& hint : hints) atoms.push_back(x_.atom(hint));
    x_.set_cardinals(XCB_WINDOW_NONE, "_NET_SUPPORTED", "ATOM", atoms);
    x_.set_cardinals(XCB_WINDOW_NONE, "_NET_CURRENT_DESKTOP", "CARDINAL", {1});
    x_.sync();
  }

  testing::PrivateX x_{"3200x1080x24"};
};

TEST_F(MonitorsTest, ListsTheMonitorsXrandrSetInOrderWithThePrimary) {
  auto monitors = list_monitors(x_.display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], (Monitor{"Left", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, true}));
  EXPECT_EQ(monitors[1],
            (Monitor{"Right", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1, false}));
}

TEST_F(MonitorsTest, WorkAreasFollowTheWindowManagersListForTheCurrentDesktop) {
  window_manager({"_GTK_WORKAREAS", "_NET_WORKAREA"});
  // Desktop 0's list must not be used: desktop 1 is the current one.
  x_.set_cardinals(XCB_WINDOW_NONE, "_GTK_WORKAREAS_D0", "CARDINAL", {0, 0, 10, 10});
  x_.set_cardinals(XCB_WINDOW_NONE, "_GTK_WORKAREAS_D1", "CARDINAL",
                   {0, 0, 1920, 1040, 1920, 30, 1280, 994});
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_WORKAREA", "CARDINAL", {0, 0, 5, 5, 0, 0, 3200, 1000});
  x_.sync();
  auto monitors = list_monitors(x_.display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].work_area, (PixelRect{0, 0, 1920, 1040}));
  EXPECT_EQ(monitors[1].work_area, (PixelRect{1920, 30, 1280, 994}));
}

TEST_F(MonitorsTest, WithoutThePerMonitorListOnlyThePrimaryTakesTheDesktopsWorkArea) {
  window_manager({"_NET_WORKAREA"});
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_WORKAREA", "CARDINAL", {0, 0, 5, 5, 0, 24, 3200, 1056});
  // Not announced in _NET_SUPPORTED, so not read.
  x_.set_cardinals(XCB_WINDOW_NONE, "_GTK_WORKAREAS_D1", "CARDINAL", {0, 0, 100, 100});
  x_.sync();
  auto monitors = list_monitors(x_.display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].work_area, (PixelRect{0, 24, 1920, 1056}));
  EXPECT_EQ(monitors[1].work_area, (PixelRect{1920, 0, 1280, 1024}));
}

// Xvfb and many single-screen and virtual machines mark no output primary:
// the first monitor is then the primary one, and the desktop's panels are
// left out of its work area.
TEST_F(MonitorsTest, WithoutAPrimaryOutputTheFirstMonitorIsPrimaryAndTakesTheDesktopsWorkArea) {
  ASSERT_EQ(xrandr("--delmonitor Left"), 0);
  ASSERT_EQ(xrandr("--delmonitor Right"), 0);
  ASSERT_EQ(xrandr("--setmonitor Left 1920/508x1080/286+0+0 screen"), 0);
  ASSERT_EQ(xrandr("--setmonitor Right 1280/340x1024/270+1920+0 none"), 0);
  window_manager({"_NET_WORKAREA"});
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_WORKAREA", "CARDINAL", {0, 0, 5, 5, 0, 0, 3200, 1032});
  x_.sync();
  auto monitors = list_monitors(x_.display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], (Monitor{"Left", {0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1, true}));
  EXPECT_EQ(monitors[1],
            (Monitor{"Right", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1, false}));
}

TEST_F(MonitorsTest, NoWindowManagerLeavesWholeMonitorsAndAStaleHintIsIgnored) {
  // A check window that no longer names itself: the manager has gone.
  const xcb_window_t stale = x_.make_window(0, 0, 1, 1, false);
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_SUPPORTING_WM_CHECK", "WINDOW", {stale});
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_SUPPORTED", "ATOM", {x_.atom("_NET_WORKAREA")});
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_WORKAREA", "CARDINAL", {0, 24, 3200, 1056});
  x_.sync();
  auto monitors = list_monitors(x_.display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].work_area, monitors[0].geometry);
}

TEST_F(MonitorsTest, TheScaleIsTheToolkitsFromItsVariable) {
  setenv("GDK_SCALE", "2", 1);
  auto monitors = list_monitors(x_.display());
  unsetenv("GDK_SCALE");
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].scale, 2);
  EXPECT_EQ(monitors[1].scale, 2);
  // Geometry stays in the server's pixels.
  EXPECT_EQ(monitors[1].geometry, (PixelRect{1920, 0, 1280, 1024}));
}

TEST_F(MonitorsTest, TheScaleComesFromTheSettingsDaemonWhenTheVariableIsUnset) {
  // An XSETTINGS block, little-endian: one string setting, then the scale.
  std::string block;
  auto card32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto card16 = [&](std::uint16_t v) {
    block.push_back(static_cast<char>(v & 0xff));
    block.push_back(static_cast<char>(v >> 8));
  };
  auto name = [&](const std::string& text) {
    card16(static_cast<std::uint16_t>(text.size()));
    block += text;
    block.append((4 - text.size() % 4) % 4, '\0');
  };
  block += std::string("\0\0\0\0", 4);
  card32(7);  // serial
  card32(2);  // settings
  block += std::string("\1\0", 2);
  name("Net/ThemeName");
  card32(0);
  card32(5);
  block += std::string("Adw\0\0\0\0\0", 8);
  block += std::string("\0\0", 2);
  name("Gdk/WindowScalingFactor");
  card32(0);
  card32(3);
  const xcb_window_t daemon = x_.make_window(0, 0, 1, 1, false);
  x_.set_text(daemon, "_XSETTINGS_SETTINGS", "_XSETTINGS_SETTINGS", block);
  ASSERT_TRUE(x_.own_selection(daemon, "_XSETTINGS_S0"));
  auto monitors = list_monitors(x_.display());
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].scale, 3);
}

TEST(MonitorsWithoutX, NoServerGivesAnEmptyListAndALine) {
  testing::LogCapture log;
  EXPECT_TRUE(list_monitors(":9871").empty());
  EXPECT_TRUE(log.contains("no X server, so no monitors are known"));
}

}  // namespace
}  // namespace tessavon::platform
