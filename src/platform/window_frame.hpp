#pragma once
// A window's frame as its events report it, and how a window is to start:
// the shapes the page host and window "main"'s placement share.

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

// The inner size a window is built at, where it goes (logical points; none:
// where the window manager puts it) and whether it then maximises.
struct WindowStart {
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> position;
  bool maximize = false;
};

}  // namespace tessavon::platform
