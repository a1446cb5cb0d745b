#pragma once
// Test windows on the desktop's display, made as another application makes
// them: a title, a class, an owner process, the input hint, a window type
// and states; destroyed with the object.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "support/private_x.hpp"

namespace tessavon::testing {

class TestWindows {
 public:
  TestWindows() : conn_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~TestWindows() {
    for (const auto w : made_) xcb_destroy_window(conn_, w);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

  xcb_atom_t atom(const std::string& name) { return intern_atom(conn_, name); }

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
    if (pid) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                          32, 1, &*pid);
    }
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

  // A panel `height` pixels tall along the screen's foot, as a desktop's
  // taskbar is: a dock whose strut the window manager keeps other windows
  // off, so that the desktop's work area ends above it. Gives the row of
  // pixels where the panel begins.
  int dock(std::uint16_t height) {
    const xcb_window_t w = xcb_generate_id(conn_);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const std::uint16_t width = screen->width_in_pixels;
    const auto top = static_cast<std::int16_t>(screen->height_in_pixels - height);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 0, top, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    text(w, "_NET_WM_NAME", "panel");
    atoms(w, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
    // left, right, top, bottom, then the bottom strut's first and last x
    // as the last two of the partial strut's begin and end pairs.
    const std::uint32_t strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1u};
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STRUT_PARTIAL"),
                        XCB_ATOM_CARDINAL, 32, 12, strut);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STRUT"), XCB_ATOM_CARDINAL,
                        32, 4, strut);
    xcb_map_window(conn_, w);
    xcb_flush(conn_);
    made_.push_back(w);
    return top;
  }

  void text(xcb_window_t w, const std::string& name, const std::string& value) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(name), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
    xcb_flush(conn_);
  }

  // The process the windows name as theirs (not this program's); none: they
  // name none, and their class names their owner.
  std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(getpid()) + 1;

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

}  // namespace tessavon::testing
