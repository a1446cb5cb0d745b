#pragma once
// The displays as the toolkit sees them: each monitor's place and size, the
// part of it left to windows (its work area), its scale and whether it is
// the primary one. Read afresh at each call over a connection of its own, so
// any thread may ask.

#include <string>
#include <vector>

namespace tessavon::platform {

// A rectangle in the window server's pixels (global coordinates, top-left
// origin).
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const PixelRect&) const = default;
};

struct Monitor {
  std::string name;      // the window server's name for it; "" when it has none
  PixelRect geometry;    // in pixels
  PixelRect work_area;   // in pixels: what the panels and docks leave
  double scale = 1;      // pixels per logical point
  bool primary = false;  // the output marked primary, else the first monitor

  bool operator==(const Monitor&) const = default;
};

// The monitors in the window server's order (RandR's monitors, else
// Xinerama's screens, else the whole screen); exactly one is primary: the
// output marked so, else the first. The work area is the one the window
// manager gives for the monitor (_GTK_WORKAREAS_D<n>), else for the primary
// monitor the desktop's (_NET_WORKAREA), else the whole monitor.
// The scale is the toolkit's: GDK_SCALE, else the settings daemon's
// Gdk/WindowScalingFactor, else 1. Empty, and logged, when there is no X
// server on `display` ("" for the environment's).
std::vector<Monitor> list_monitors(const std::string& display = "");

}  // namespace tessavon::platform
