#include "platform/window_list.hpp"
#include "platform/window_stacking.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/private_x.hpp"

namespace tessavon::platform {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

std::string host() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

class WindowListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(x_.ready()) << x_.error();
    list_ = open_window_list(x_.display());
  }

  // A window of this process as a window manager would describe it.
  xcb_window_t client(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                      const std::string& title, const std::string& wm_class) {
    const xcb_window_t window = x_.make_window(x, y, w, h);
    x_.set_text(window, "_NET_WM_NAME", "UTF8_STRING", title);
    x_.set_text(window, "WM_CLASS", "STRING", wm_class);
    x_.set_cardinals(window, "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(getpid())});
    return window;
  }

  void stack(const std::vector<xcb_window_t>& bottom_to_top) {
    x_.set_cardinals(XCB_WINDOW_NONE, "_NET_CLIENT_LIST_STACKING", "WINDOW", bottom_to_top);
    x_.sync();
  }

  testing::PrivateX x_;
  std::unique_ptr<WindowList> list_;
};

TEST_F(WindowListTest, ListsClientWindowsFrontToBackWithTheirProperties) {
  const auto meet =
      client(10, 20, 300, 200, "Meet - abc-defg-hij", std::string("chrome\0Google-chrome\0", 21));
  x_.set_cardinals(meet, "_NET_FRAME_EXTENTS", "CARDINAL", {1, 2, 3, 4});
  const auto dock = client(0, 0, 1280, 30, "panel", std::string("panel\0Panel\0", 12));
  x_.set_cardinals(dock, "_NET_WM_WINDOW_TYPE", "ATOM", {x_.atom("_NET_WM_WINDOW_TYPE_DOCK")});
  const auto faded = client(50, 50, 400, 400, "Zoom Meeting", std::string("zoom\0zoom\0", 10));
  x_.set_cardinals(faded, "_NET_WM_WINDOW_OPACITY", "CARDINAL", {0x7FFFFFFF});
  x_.set_text(faded, "WM_CLIENT_MACHINE", "STRING", host());
  // Old-style title only, and a title that is not UTF-8.
  const auto plain = x_.make_window(5, 5, 120, 120);
  x_.set_text(plain, "WM_NAME", "STRING", "caf\xe9");
  x_.set_cardinals(plain, "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(getpid())});
  stack({plain, faded, dock, meet});

  const auto windows = list_->list_windows(in(5s));
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0].number, meet);
  EXPECT_EQ(windows[1].number, dock);
  EXPECT_EQ(windows[2].number, faded);
  EXPECT_EQ(windows[3].number, plain);

  const WindowInfo& w = windows[0];
  EXPECT_EQ(w.title, "Meet - abc-defg-hij");
  EXPECT_EQ(w.owner_name, "Google-chrome");
  EXPECT_EQ(w.owner_pid, getpid());
  EXPECT_EQ(w.layer, 0);
  EXPECT_EQ(w.alpha, 1.0);
  EXPECT_EQ(w.x, 9.0);
  EXPECT_EQ(w.y, 17.0);
  EXPECT_EQ(w.width, 303.0);
  EXPECT_EQ(w.height, 207.0);

  EXPECT_NE(windows[1].layer, 0);
  EXPECT_NEAR(windows[2].alpha, 0.5, 0.001);
  EXPECT_EQ(windows[2].owner_name, "zoom");
  EXPECT_EQ(windows[3].title, "caf\uFFFD");
  EXPECT_FALSE(windows[3].owner_name.empty()) << "the process's own name stands in";
}

TEST_F(WindowListTest, SkipsWindowsThatAreNotOnScreenOrOfAnotherMachine) {
  const auto shown = client(0, 0, 200, 200, "shown", std::string("a\0A\0", 4));
  const auto unmapped = x_.make_window(0, 0, 200, 200, false);
  x_.set_cardinals(unmapped, "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(getpid())});
  const auto hidden = client(0, 0, 200, 200, "hidden", std::string("b\0B\0", 4));
  x_.set_cardinals(hidden, "_NET_WM_STATE", "ATOM", {x_.atom("_NET_WM_STATE_HIDDEN")});
  const auto elsewhere = client(0, 0, 200, 200, "other desktop", std::string("c\0C\0", 4));
  x_.set_cardinals(elsewhere, "_NET_WM_DESKTOP", "CARDINAL", {1});
  const auto sticky = client(0, 0, 200, 200, "every desktop", std::string("d\0D\0", 4));
  x_.set_cardinals(sticky, "_NET_WM_DESKTOP", "CARDINAL", {0xFFFFFFFF});
  // Older toolkits (xmessage, Tk) name no process: listed, named by the class.
  const auto no_pid = x_.make_window(0, 0, 200, 200);
  x_.set_text(no_pid, "WM_NAME", "STRING", "xmessage");
  x_.set_text(no_pid, "WM_CLASS", "STRING", std::string("xmessage\0Xmessage\0", 18));
  const auto remote = client(0, 0, 200, 200, "remote", std::string("e\0E\0", 4));
  x_.set_text(remote, "WM_CLIENT_MACHINE", "STRING", "another-host.example");
  const auto gone = client(0, 0, 200, 200, "gone", std::string("f\0F\0", 4));
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_CURRENT_DESKTOP", "CARDINAL", {0});
  // A window destroyed after the window manager listed it.
  x_.destroy(gone);
  stack({shown, unmapped, hidden, elsewhere, gone, sticky, no_pid, remote});

  const auto windows = list_->list_windows(in(5s));
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].title, "xmessage");
  EXPECT_EQ(windows[0].owner_name, "Xmessage");
  EXPECT_EQ(windows[0].owner_pid, 0);
  EXPECT_EQ(windows[0].process, "");
  EXPECT_EQ(windows[1].title, "every desktop");
  EXPECT_EQ(windows[2].title, "shown");
}

TEST_F(WindowListTest, NoStackingListGivesNoWindows) {
  client(0, 0, 200, 200, "alone", std::string("a\0A\0", 4));
  x_.sync();
  EXPECT_TRUE(list_->list_windows(in(5s)).empty());
}

TEST_F(WindowListTest, AFrozenServerGivesAnEmptyListWithinTheDeadline) {
  const auto window = client(0, 0, 200, 200, "call", std::string("a\0A\0", 4));
  stack({window});
  ASSERT_EQ(list_->list_windows(in(5s)).size(), 1u);

  // The server thaws only after these lists: that each returns at all shows
  // that it kept its deadline (one that waited on the server would hang).
  x_.freeze();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(list_->list_windows(in(300ms)).empty());
  // A list made while the server is frozen cannot even connect.
  auto fresh = open_window_list(x_.display());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fresh->list_windows(in(300ms)).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 299ms) << "it gave the server its time";

  x_.thaw();
  EXPECT_EQ(list_->list_windows(in(5s)).size(), 1u) << "the same connection works again";
  EXPECT_EQ(fresh->list_windows(in(5s)).size(), 1u) << "the connection opened meanwhile is taken";
}

TEST(WindowListWithoutX, NoServerGivesNoWindows) {
  auto list = open_window_list(":9999");
  EXPECT_TRUE(list->list_windows(in(2s)).empty());
  EXPECT_TRUE(list->list_windows(in(2s)).empty());
}

// Whether a window brought back came to the front is read from the stacking
// order and what shows, not from the focus.
TEST(StandsInFront, NoWindowThatShowsAboveItCoversIt) {
  struct Case {
    const char* name;
    std::vector<StackedWindow> bottom_to_top;
    bool expected;
  };
  // The window asked for is 7; a desktop, ordinary windows, a panel and the
  // card (kept above) around it.
  const StackedWindow desktop{1, true, -2};
  const StackedWindow other{2, true, 0};
  const StackedWindow panel{3, true, 1};
  const StackedWindow card{4, true, 1};
  const std::vector<Case> cases = {
      {"at the top", {desktop, other, {7, true, 0}}, true},
      {"under the panel and the card, above the rest",
       {desktop, other, {7, true, 0}, panel, card},
       true},
      {"an ordinary window above it", {desktop, {7, true, 0}, other, card}, false},
      {"a window above it that is minimised or elsewhere", {{7, true, 0}, {2, false, 0}}, true},
      {"itself minimised", {other, {7, false, 0}}, false},
      {"not among the clients", {desktop, other}, false},
      {"kept below the others, under an ordinary one", {{7, true, -1}, other}, false},
      {"kept below, with nothing ordinary above it", {desktop, {7, true, -1}, panel}, true},
      {"kept above, under another kept above", {other, {7, true, 1}, card}, false},
      {"kept above, above the rest", {other, card, {7, true, 1}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stands_in_front(c.bottom_to_top, 7), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessavon::platform
