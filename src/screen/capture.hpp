#pragma once
// A screen moment: the picture of the display the user works on, taken
// without the program's own windows, kept as the one moment that waits in
// window "capture" (where the user crops it, adds a note and saves it), and
// the window opened for it. The road runs on a worker of the blocking pool;
// one moment is taken at a time, and a request while one is taken is
// dropped. The window is built hidden at the road's start, so that its page
// loads while the picture is taken, and shows once the moment is kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/watch.hpp"
#include "platform/screen.hpp"

namespace tessavon::screen {

// The screen moment waiting in window "capture".
struct PendingCapture {
  std::string session_id;
  std::string origin;   // the service's address when it was taken, no trailing "/"
  std::string preview;  // "data:image/png;base64,..."
  std::optional<std::string> title;
  std::shared_ptr<const platform::ScreenPicture> picture;
  std::uint64_t id = 0;
  std::int64_t captured_at_ms = 0;
};

// The one moment, behind its own lock; readers copy what they need (the
// picture by its shared reference).
class CaptureSlot {
 public:
  // Ids start at 1 and never repeat.
  std::uint64_t next_id() { return ++ids_; }
  void store(PendingCapture moment);
  std::optional<PendingCapture> read() const;
  // Empties the slot only when it holds moment `id`.
  void forget(std::uint64_t id);
  void clear();

 private:
  std::atomic<std::uint64_t> ids_{0};
  mutable std::mutex lock_;
  std::optional<PendingCapture> moment_;
};

// What a moment is asked for with.
struct MomentAsk {
  std::string session_id;
  std::string origin;
  std::optional<std::string> title;
};

// A monitor's work area in pixels and its scale (pixels a logical point).
struct WorkArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
};

// Window "capture"'s place and inner size in logical points.
struct CaptureGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const CaptureGeometry&) const = default;
};

// 80 % of the work area, at most 960 x 720, centred in it; 960 x 720 at
// (160, 90) without a monitor.
CaptureGeometry capture_geometry(const std::optional<WorkArea>& monitor);

// The display of the window the user works in (its centre), else the one
// under the pointer, else the main one, else the first.
Result<platform::DisplayInfo> choose_display(
    const std::vector<platform::DisplayInfo>& displays,
    std::optional<std::pair<double, double>> front_window_centre,
    std::optional<std::pair<double, double>> pointer);

// "data:image/png;base64," and the PNG in padded base64.
std::string png_data_url(std::string_view png);

// The preview window "capture" shows of a moment's picture: fitted within
// 1400 pixels, a fast PNG, as a data URL.
Result<std::string> moment_preview(const platform::ScreenPicture& picture);

// The windows as the road reaches them; every call but `close_capture`
// blocks its caller (a worker of the blocking pool) until the main thread
// has done it.
class CaptureWindows {
 public:
  virtual ~CaptureWindows() = default;
  virtual bool capture_open() = 0;
  // Unminimises, shows and focuses window "capture".
  virtual void bring_capture_forward() = 0;
  virtual bool main_in_front() = 0;
  // True once window "main" is minimised and off the screen.
  virtual bool minimise_main() = 0;
  virtual void show_main() = 0;
  // The work area of the monitor at (x, y), in the X server's pixels.
  virtual std::optional<WorkArea> work_area_at(int x, int y) = 0;
  // Builds window "capture" at `place`, hidden, its page loading;
  // `destroyed` runs on the main thread when it goes. The shell's reason
  // when it cannot.
  virtual Status open_capture(const CaptureGeometry& place, std::function<void()> destroyed) = 0;
  // Shows and focuses the window built by `open_capture` once its page is
  // ready (at once when it is); queued, not waited for.
  virtual void reveal_capture() = 0;
  // Closes window "capture" when it exists; queued, not waited for (a
  // save's task closes it too).
  virtual void close_capture() = 0;
};

// What the road reads of the desktop and how it tells the user.
struct CaptureDesktop {
  std::function<std::vector<platform::DisplayInfo>()> displays;
  // The centre of the front window of another program.
  std::function<std::optional<std::pair<double, double>>()> front_window_centre;
  std::function<std::optional<std::pair<double, double>>()> pointer;
  std::function<Result<platform::TakenPicture>(const platform::DisplayInfo&)> picture;
  std::function<std::int64_t()> now_ms;  // the wall clock
  std::function<void(const std::string& title, const std::string& body)> notify;
};

// The desktop's own: the X server, the page host's windows left out,
// desktop notifications.
CaptureDesktop desktop_for_capture();

class CaptureRoad {
 public:
  CaptureRoad(CaptureWindows& windows, CaptureDesktop desktop)
      : windows_(windows), desktop_(std::move(desktop)) {}

  // Takes a moment and opens window "capture" for it; brings that window
  // forward instead when it is open. Blocks: a worker of the blocking pool.
  void capture_moment(const MomentAsk& ask);
  // Forgets moment `id` (any moment without one) and closes the window.
  void close_capture(std::optional<std::uint64_t> id);
  CaptureSlot& slot() { return slot_; }
  // True while the window's moment is still being taken (its window is
  // built and the picture not yet kept or failed): a reader of the slot
  // waits for it to turn false. Closed when the road goes.
  WatchReceiver<bool> coming() const { return coming_.subscribe(); }

 private:
  Result<std::uint64_t> take(const MomentAsk& ask, bool& moved);

  CaptureWindows& windows_;
  CaptureDesktop desktop_;
  CaptureSlot slot_;
  std::atomic<bool> busy_{false};
  WatchSender<bool> coming_{false};
};

}  // namespace tessavon::screen
