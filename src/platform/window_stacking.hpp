#pragma once
// Whether a window the window manager was asked to bring back came to the
// front, judged by what the window manager did (the stacking order and what
// shows) rather than by where the focus went: a window that takes no focus
// (as xclock) is raised all the same, and never becomes the active window.

#include <cstdint>
#include <vector>

namespace tessavon::platform {

// A client window in the window manager's stacking order.
struct StackedWindow {
  std::uint32_t number = 0;
  // Mapped, not hidden (minimised) and on the current workspace (or on all).
  bool shown = false;
  // -2 a desktop, -1 kept below the others, 0 an ordinary window, 1 one that
  // stands above ordinary windows (kept above, docks, notifications, splash
  // screens).
  int layer = 0;
};

// Whether `window` stands in front in `bottom_to_top`: it shows, and every
// window that shows above it is one that stands above it and ordinary
// windows alike (a window kept below the others stays behind ordinary ones).
bool stands_in_front(const std::vector<StackedWindow>& bottom_to_top, std::uint32_t window);

}  // namespace tessavon::platform
