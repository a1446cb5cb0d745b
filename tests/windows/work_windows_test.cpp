// The "Back to your work" card's windows under the test desktop's window
// manager: test windows listed front to back with their kind and taskbar
// state, brought back as a pager would (one that takes no focus too, one
// kept below the others not), and one closed meanwhile no longer among the
// managed windows.
// These move the desktop's focus, so none runs beside them (RUN_SERIAL).

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_list.hpp"
#include "support/eventually.hpp"
#include "support/test_windows.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

using Desktop = testing::TestWindows;

class WorkWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(desktop_.ok());
  }

  bool managed(xcb_window_t w) {
    const auto clients = list_->client_windows(in(2s));
    return clients && std::find(clients->begin(), clients->end(), w) != clients->end();
  }

  // The listed window `w`, if listed.
  std::optional<platform::WindowInfo> listed(xcb_window_t w) {
    for (auto& info : list_->list_windows(in(2s))) {
      if (info.number == w) return info;
    }
    return std::nullopt;
  }

  Desktop desktop_;
  std::unique_ptr<platform::WindowList> list_ = platform::open_window_list();
};

TEST_F(WorkWindowsTest, TwoWindowsAreListedFrontToBackAndBroughtBack) {
  const auto first = desktop_.window("quarterly-plan.txt", "Gedit");
  const auto dialog = desktop_.window("Save?", "Gedit", true, {"_NET_WM_WINDOW_TYPE_DIALOG"});
  const auto shy = desktop_.window("tray popup", "Shy", true, {}, {"_NET_WM_STATE_SKIP_TASKBAR"});
  const auto second = desktop_.window("Budget sheet", "Firefox-esr");
  ASSERT_TRUE(testing::eventually(
      [&] { return managed(first) && managed(second) && managed(dialog) && managed(shy); },
      std::chrono::seconds(10), "the desktop to catch up"));

  ASSERT_TRUE(list_->activate(second, 500ms));
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto windows = list_->list_windows(in(2s));
        return !windows.empty() && windows.front().number == second;
      },
      std::chrono::seconds(10), "the desktop to catch up"));
  const auto front = listed(second);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->title, "Budget sheet");
  EXPECT_EQ(front->owner_name, "Firefox-esr");
  EXPECT_EQ(front->owner_pid, getpid() + 1);
  EXPECT_EQ(front->type, platform::WindowType::Normal);
  EXPECT_FALSE(front->skip_taskbar);
  const auto save = listed(dialog);
  ASSERT_TRUE(save);
  EXPECT_EQ(save->type, platform::WindowType::Dialog);
  const auto popup = listed(shy);
  ASSERT_TRUE(popup);
  EXPECT_TRUE(popup->skip_taskbar);

  // Brought back one after the other, each ends in front.
  EXPECT_TRUE(list_->activate(first, 500ms));
  EXPECT_TRUE(list_->activate(second, 500ms));
  EXPECT_TRUE(list_->activate(first, 500ms));

  // What it shows now, and gone.
  desktop_.text(second, "_NET_WM_NAME", "Budget sheet (edited)");
  EXPECT_TRUE(testing::eventually(
      [&] { return list_->window_title(second, in(2s)) == "Budget sheet (edited)"; },
      std::chrono::seconds(10), "the desktop to catch up"));
  desktop_.destroy(second);
  EXPECT_TRUE(testing::eventually([&] { return !managed(second); }, std::chrono::seconds(10),
                                  "the desktop to catch up"));
  EXPECT_FALSE(list_->activate(second, 500ms));
}

// A window whose hints refuse the focus (as xclock's do) is raised all the
// same, though it never becomes the active window: it came. One kept below
// the others is raised only among those kept below: it stayed behind.
TEST_F(WorkWindowsTest, AWindowThatTakesNoFocusComesToTheFrontAndOneKeptBelowStaysBehind) {
  const auto other = desktop_.window("notes", "Gedit");
  const auto clock = desktop_.window("no focus", "Xclock", false);
  const auto low = desktop_.window("kept below", "Stubborn", true, {}, {"_NET_WM_STATE_BELOW"});
  ASSERT_TRUE(testing::eventually([&] { return managed(other) && managed(clock) && managed(low); },
                                  std::chrono::seconds(10), "the desktop to catch up"));
  ASSERT_TRUE(list_->activate(other, 500ms));
  EXPECT_TRUE(list_->activate(clock, 500ms));
  const auto windows = list_->list_windows(in(2s));
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.front().number, clock);
  EXPECT_FALSE(list_->activate(low, 500ms));
}

}  // namespace
}  // namespace tessavon
