#pragma once
// Window "main"'s frame as its events report it, and how the window is to
// start: the shapes the window's back end and its placement share.

#include <optional>
#include <utility>

namespace tessavon::platform {

// x, y: the outer frame's top-left corner; width, height: the inner size;
// all in logical points. `scale` is pixels per logical point.
struct WindowFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool minimized = false;
  double scale = 1;
};

// Window "main"'s inner size in logical points: the default and the least
// it may be.
inline constexpr int kMainDefaultWidth = 1280;
inline constexpr int kMainDefaultHeight = 840;
inline constexpr int kMainMinWidth = 880;
inline constexpr int kMainMinHeight = 600;

// The inner size the window is built at, where it goes (logical points; none:
// where the window manager puts it) and whether it then maximises.
struct WindowStart {
  int width = kMainDefaultWidth, height = kMainDefaultHeight;
  std::optional<std::pair<int, int>> position;
  bool maximize = false;
};

}  // namespace tessavon::platform
