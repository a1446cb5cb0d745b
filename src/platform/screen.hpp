#pragma once
// Still pictures of one display without the program's own windows, and what
// the picture road asks about the screen: which displays are active and
// where, how many pixels a display has, where the pointer is. Points are the
// X server's pixels (one pixel a point).
//
// A picture is taken on a thread of its own ("screen-picture"), which owns
// its connection to the X server and everything it uses, so that one that
// finishes after its caller gave up touches nothing of the caller's. The
// caller waits at most `kPictureWait`; at most two pictures are in flight in
// the process, and a thread that outlives its caller keeps its place until
// it ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/monitors.hpp"

namespace tessavon::platform {

// The picture of one display: 4 bytes a pixel, blue, green, red, alpha (255);
// rows top to bottom, exactly width x 4 bytes a row.
struct ScreenPicture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;   // 1 to 32768
  std::uint32_t height = 0;  // 1 to 32768
};

// A picture and how many of the program's own windows it left out.
struct TakenPicture {
  ScreenPicture picture;
  std::size_t left_out = 0;
};

// One active display, in the X server's pixels.
struct DisplayInfo {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::uint32_t id = 0;  // stable while the display stays: its RandR name, else its place
  bool main = false;     // the primary monitor

  bool operator==(const DisplayInfo&) const = default;
};

// How the program's own windows leave a picture: `hide` hides those shown
// and gives their labels once the X server has each one unmapped; `show`
// (called after every `hide`, whatever it gave) shows them again. Both run
// on the picture's thread and may block there.
struct OwnWindows {
  std::function<std::vector<std::string>()> hide;
  std::function<void(const std::vector<std::string>&)> show;
};

// The program's windows of the page host, hidden and shown on the main
// thread; `hide` waits at most a second for them.
OwnWindows program_windows();

inline constexpr std::chrono::seconds kPictureWait{8};
inline constexpr int kPicturesInFlight = 2;

// A picture of display `display_id` at its full size, `own` hidden for it;
// or a sentence for the user. Blocks its caller (a worker of the blocking
// pool, never the main thread) for at most `kPictureWait`. `x_display` is the
// X display ("" for the environment's).
Result<TakenPicture> screen_picture(std::uint32_t display_id, OwnWindows own,
                                    std::string x_display = "");

// A picture of the part `area` of the screen (the X server's pixels, cut to
// the screen) as it shows now: nothing is hidden for it, so the program's
// own windows over the part are in it and nothing blinks (a look that
// repeats every few seconds). Same thread, limit and wait as
// `screen_picture`; `left_out` is 0.
Result<TakenPicture> screen_area_picture(PixelRect area, std::string x_display = "");

// `screen_area_picture` for pictures taken again and again (a look every few
// seconds): the connection to the X server and the shared memory it writes
// into are kept from one picture to the next, for as long as the returned
// function (or a picture still being read) lives.
std::function<Result<TakenPicture>(PixelRect)> area_pictures(std::string x_display = "");

// The active displays in the X server's order, at most 16; empty when there
// is no X server.
std::vector<DisplayInfo> list_displays(const std::string& x_display = "");

// The display's size in pixels: its bounds, each rounded and at least 1.
std::pair<std::uint32_t, std::uint32_t> display_pixel_size(const DisplayInfo& display);

// The size to make a picture of a display of `pw` x `ph` pixels and `dw` x
// `dh` points when `pair` (points, pixels) asks for fewer pixels a point than
// the display has; else the full size.
std::pair<std::uint32_t, std::uint32_t> scaled_pixel_size(
    std::uint32_t pw, std::uint32_t ph, std::optional<std::pair<double, double>> pair, double dw,
    double dh);

// The pointer's place on the screen; none without an X server.
std::optional<std::pair<double, double>> cursor_location(const std::string& x_display = "");

namespace detail {

// Runs `grab` on a thread of its own within the in-flight limit and waits
// for its answer at most `wait`.
Result<TakenPicture> picture_on_thread(std::function<Result<TakenPicture>()> grab,
                                       std::chrono::steady_clock::duration wait);
int pictures_in_flight();

}  // namespace detail

}  // namespace tessavon::platform
