#pragma once
// The X server's word on the program's windows, read back with the desktop's
// own tools (xdotool, xprop, xwininfo) as a user's session would see them.

#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessavon::testing {

// What a command prints.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

struct X {
  // The window whose title is exactly `title`; empty when none shows.
  static std::string window(const std::string& title) {
    std::istringstream found(output_of("xdotool search --onlyvisible --name '^" + title + "$'"));
    std::string id;
    found >> id;
    return id;
  }
  static std::string property(const std::string& id, const std::string& name) {
    return output_of("xprop -id " + id + " " + name);
  }
  static bool has_state(const std::string& id, const std::string& state) {
    const auto line = property(id, "_NET_WM_STATE");
    return line.find(state + ",") != std::string::npos ||
           line.find(state + "\n") != std::string::npos;
  }
  // The active window as a decimal id; empty when none is.
  static std::string active() {
    const auto line = output_of("xprop -root _NET_ACTIVE_WINDOW");
    const auto at = line.find("# ");
    if (at == std::string::npos) return "";
    return std::to_string(std::stoul(line.substr(at + 2), nullptr, 16));
  }
  // The outer frame's top-left corner: the window's place less its frame.
  static std::optional<std::pair<int, int>> frame_at(const std::string& id) {
    std::istringstream info(output_of("xwininfo -id " + id));
    std::optional<int> x, y;
    for (std::string line; std::getline(info, line);) {
      if (auto at = line.find("Absolute upper-left X:"); at != std::string::npos) {
        x = std::stoi(line.substr(at + 22));
      } else if (auto at = line.find("Absolute upper-left Y:"); at != std::string::npos) {
        y = std::stoi(line.substr(at + 22));
      }
    }
    if (!x || !y) return std::nullopt;
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
    const auto extents = property(id, "_NET_FRAME_EXTENTS");
    int left = 0, right = 0, top = 0;
    if (auto eq = extents.find("= "); eq != std::string::npos) {
      std::sscanf(extents.c_str() + eq + 2, "%d, %d, %d", &left, &right, &top);
    }
    return std::pair{*x - left, *y - top};
  }
  static int width(const std::string& id) { return size_of(id, "  Width:"); }
  static int height(const std::string& id) { return size_of(id, "  Height:"); }
  static bool viewable(const std::string& id) {
    return output_of("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos;
  }
  // The desktop's work area for its current desktop as the window manager
  // gives it (_NET_WORKAREA): x, y, width, height; none when it gives none.
  static std::optional<std::array<int, 4>> work_area() {
    const auto desktop = numbers(output_of("xprop -root _NET_CURRENT_DESKTOP"));
    const auto areas = numbers(output_of("xprop -root _NET_WORKAREA"));
    const std::size_t at = 4 * (desktop.empty() ? 0 : static_cast<std::size_t>(desktop[0]));
    if (areas.size() < at + 4) return std::nullopt;
    return std::array<int, 4>{areas[at], areas[at + 1], areas[at + 2], areas[at + 3]};
  }
  // Whether the X server marks one of its outputs as the primary one.
  static bool has_primary_output() {
    return output_of("xrandr --listmonitors").find('*') != std::string::npos;
  }
  static void click(int x, int y) {
    (void)output_of("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                    " click 1");
  }

 private:
  // The numbers after "= " in xprop's line for a property.
  static std::vector<int> numbers(const std::string& line) {
    std::vector<int> out;
    const auto eq = line.find("= ");
    if (eq == std::string::npos) return out;
    std::istringstream values(line.substr(eq + 2));
    for (std::string value; std::getline(values, value, ',');) {
      try {
        out.push_back(std::stoi(value));
      } catch (const std::exception&) {
        return {};
      }
    }
    return out;
  }
  static int size_of(const std::string& id, const std::string& label) {
    std::istringstream info(output_of("xwininfo -id " + id));
    for (std::string line; std::getline(info, line);) {
      if (auto at = line.find(label); at != std::string::npos) {
        return std::stoi(line.substr(at + label.size()));
      }
    }
    return 0;
  }
};

}  // namespace tessavon::testing
