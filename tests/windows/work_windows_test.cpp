// The "Back to your work" card's windows under the test desktop's window
// manager: test windows listed front to back with their kind and taskbar
// state, brought back as a pager would, one that takes no focus
// refused, and one closed meanwhile no longer among the managed windows.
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

#include <xcb/xcb.h>

namespace tessavon {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// Test windows on the desktop's display, made as an application makes them.
class Desktop {
 public:
  Desktop() : conn_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~Desktop() {
    for (const auto w : made_) xcb_destroy_window(conn_, w);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  // A mapped window titled `title` of class `klass`; `input` false says it
  // takes no focus.
  xcb_window_t window(const std::string& title, const std::string& klass, bool input = true,
                      std::vector<std::string> type = {}, std::vector<std::string> state = {}) {
    const xcb_window_t w = xcb_generate_id(conn_);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 100, 100, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    text(w, "_NET_WM_NAME", title);
    const std::string classes = klass + '\0' + klass + '\0';
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(classes.size()), classes.data());
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid()) + 1;  // not this program's
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
    const std::uint32_t hints[9] = {1, input ? 1u : 0u, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                        9, hints);
    atoms(w, "_NET_WM_WINDOW_TYPE", type);
    atoms(w, "_NET_WM_STATE", state);
    xcb_map_window(conn_, w);
    xcb_flush(conn_);
    made_.push_back(w);
    return w;
  }

  void text(xcb_window_t w, const std::string& name, const std::string& value) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(name), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
    xcb_flush(conn_);
  }

  void destroy(xcb_window_t w) {
    xcb_destroy_window(conn_, w);
    xcb_flush(conn_);
    made_.erase(std::remove(made_.begin(), made_.end(), w), made_.end());
  }

 private:
  void atoms(xcb_window_t w, const std::string& name, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::vector<std::uint32_t> values;
    for (const auto& n : names) values.push_back(atom(n));
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(name), XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  std::vector<xcb_window_t> made_;
};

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

TEST_F(WorkWindowsTest, AWindowThatTakesNoFocusStaysBehind) {
  const auto other = desktop_.window("notes", "Gedit");
  const auto stubborn = desktop_.window("no focus", "Stubborn", false);
  ASSERT_TRUE(testing::eventually([&] { return managed(other) && managed(stubborn); },
                                  std::chrono::seconds(10), "the desktop to catch up"));
  ASSERT_TRUE(list_->activate(other, 500ms));
  EXPECT_FALSE(list_->activate(stubborn, 500ms));
}

}  // namespace
}  // namespace tessavon
