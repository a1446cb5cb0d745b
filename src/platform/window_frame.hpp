#pragma once
// Window "main"'s frame as the desktop reports it, and the size and place it
// is built at.

#include <optional>
#include <utility>

namespace tessavon::platform {

// In logical points: x, y of the outer frame; width, height inside it.
struct WindowFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool minimized = false;
  double scale = 1;
};

// The inner size, and the outer frame's position when set.
struct WindowStart {
  int width = 1280, height = 840;
  std::optional<std::pair<int, int>> position;
  bool maximize = false;
};

}  // namespace tessavon::platform
