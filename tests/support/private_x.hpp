#pragma once
// An X server of one test's own (Xvfb, no window manager), so that tests
// that set root-window properties or freeze the server never meet. The test
// plays the window manager: it makes windows and sets their EWMH properties.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace tessavon::testing {

// The atom named `name` on the connection `c`; XCB_ATOM_NONE when the
// server does not answer.
xcb_atom_t intern_atom(xcb_connection_t* c, const std::string& name);

class PrivateX {
 public:
  // `screen` is Xvfb's screen size and depth.
  explicit PrivateX(const std::string& screen = "1280x800x24");
  ~PrivateX();
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;

  bool ready() const { return conn_ != nullptr; }
  const std::string& error() const { return error_; }
  // ":N", for the window list under test.
  const std::string& display() const { return display_; }

  // A mapped top-level window at (x, y) of w x h.
  xcb_window_t make_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                           bool mapped = true);
  void destroy(xcb_window_t window);
  // Sets a property of `window` (the root for XCB_WINDOW_NONE).
  void set_text(xcb_window_t window, const std::string& name, const std::string& type,
                const std::string& value);
  void set_cardinals(xcb_window_t window, const std::string& name, const std::string& type,
                     const std::vector<std::uint32_t>& values);
  xcb_atom_t atom(const std::string& name);
  // Makes `window` the owner of the selection `name`; true when it took.
  bool own_selection(xcb_window_t window, const std::string& name);
  // Waits until the server has carried out everything sent so far.
  void sync();

  // Stops and resumes the server process: a server that does not answer.
  void freeze();
  void thaw();

 private:
  pid_t server_ = -1;
  std::string display_;
  std::string error_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

}  // namespace tessavon::testing
