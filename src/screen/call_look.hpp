#pragma once
// A look at the call window for the slide watcher: the meeting's window,
// when it is the window in front, cut out of the screen at about 1920 pixels
// on its longer side (a Google Meet tab without the browser's bars), and a
// coarse grid of grey values that is cheap to compare between rounds. A look
// is one blocking step, run on the blocking pool; anything amiss gives none.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/screen.hpp"
#include "platform/window_list.hpp"
#include "recorder_api/call_app.hpp"
#include "screen/moment_picture.hpp"

namespace tessavon::screen {

inline constexpr std::uint32_t kGridColumns = 32;
inline constexpr std::uint32_t kGridRows = 18;
inline constexpr std::size_t kGridCells = kGridColumns * kGridRows;

// Grey values 0..255, row by row from the top, each row left to right.
using Grid = std::vector<std::uint8_t>;

struct CallLook {
  Grid grid;
  // The meeting window's part of the screen: 4 bytes a pixel, blue, green,
  // red, alpha, tight rows.
  platform::ScreenPicture picture;
};

// Whether `window` is the meeting window of `app`: a Zoom meeting or webinar
// window, or a Google Meet tab in a browser showing `code` (any code when
// none is given). Other applications are never looked at.
bool is_meeting_window(const platform::WindowInfo& window, CallApp app,
                       const std::optional<std::string>& code);

// The window's part of a `pw` x `ph` picture of `display`: its visible part,
// less the browser's bars for a Meet window that does not fill the display
// (`meet`); none when that is under 200 x 200 pixels.
std::optional<PixelBox> call_cut(const platform::WindowInfo& window,
                                 const platform::DisplayInfo& display, std::uint32_t pw,
                                 std::uint32_t ph, bool meet);

// The grid of a picture: the mean grey (luma 299, 587, 114 per 1000) of each
// of 32 x 18 cells; 0 for a cell that holds no pixel.
Grid call_grid(const platform::ScreenPicture& picture);

// What a look reads of the desktop; tests give their own.
struct LookDesktop {
  // The on-screen windows, front to back.
  std::function<std::vector<platform::WindowInfo>()> windows;
  std::function<std::vector<platform::DisplayInfo>()> displays;
  // The screen's pixels in an area, as it shows.
  std::function<Result<platform::TakenPicture>(const platform::PixelRect&)> picture;
  // The program's own process: its windows are never the call's, and one
  // over the call's window spoils the look.
  std::int32_t own_pid = 0;
};

// The X server `x_display` ("" for the environment's), through one window
// list of the look's own.
LookDesktop desktop_for_look(std::string x_display = "");

// One look at the call of `app`; none when its window is not in front, is
// too small, cannot be pictured, has one of the program's windows over it,
// or stopped being in front meanwhile. Blocks.
std::optional<CallLook> look_at_call(CallApp app, const std::optional<std::string>& code,
                                     const LookDesktop& desktop);

}  // namespace tessavon::screen
