#pragma once
// The floating bar: window "bar", a sibling of window "main" that stands above
// the call while it is recorded (or while the person's own notetaker records
// a meeting). At rest a 64-point square in the work area's lower right corner;
// under the pointer its page opens it to 650 points towards the screen's
// middle. It never takes the keyboard: the window is never focused, and the
// first click on it acts at once.
//
// The native side lives here: where it opens, how it grows and shrinks, the
// watch that tells its page when the pointer is over it, when it steps aside
// for window "main", and when it closes. Its page is pages/bar.html.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/monitors.hpp"
#include "platform/web_view.hpp"
#include "recorder_api/recorder_windows.hpp"
#include "recorder_api/snapshot.hpp"
#include "shell/window_place.hpp"

namespace tessavon::shell {

inline constexpr const char* kBarWindow = "bar";
inline constexpr const char* kBarView = "bar";
inline constexpr const char* kBarTitle = "Tessavon is recording";
// Sizes in logical points.
inline constexpr int kBarSize = 64;
// Open, with every button a recording shows, the bar leaves its line of
// words room for its longest warning on two lines.
inline constexpr int kBarOpenWidth = 650;
inline constexpr int kBarMargin = 16;

// Where the bar's square opens (its outer top-left corner, logical points):
// 16 points in from the right and bottom edges of the primary monitor's work
// area; (1200, 900) without a monitor.
std::pair<int, int> bar_placement(const std::vector<platform::Monitor>& monitors);

// Closed, or open towards one side.
enum class BarState { OpenRight, OpenLeft, Closed };

// A frame in logical points: the outer top-left corner and the inner size.
using BarFrame = PointFrame;

// The state the page's ask leaves the bar in, or none when it already is as
// asked (opening an open bar, also towards the other side, or closing a
// closed one).
std::optional<BarState> bar_expand_step(BarState state, bool expanded, bool left);

// Where the bar shows in `state` with its square's place at `square` (the
// outer top-left corner of the closed square, logical points): the square
// itself, or the open bar, which opened to the left ends where the square
// ends (so the circle stays where it was); moved the least it takes to lie
// wholly inside a monitor's work area (`fit_on_monitor`).
BarFrame bar_frame_on_screen(std::pair<int, int> square, BarState state,
                             const std::vector<platform::Monitor>& monitors);

// The scripts the watch runs in the bar's page.
std::string bar_screen_x_script(int x);
inline constexpr const char* kBarEnterScript =
    "document.documentElement.dispatchEvent(new MouseEvent('mouseenter'))";
inline constexpr const char* kBarLeaveScript =
    "document.documentElement.dispatchEvent(new MouseEvent('mouseleave'))";

// The pointer watch's reckoning, one pass every 100 ms: when it reads the
// bar's frame again, whether the pointer came onto it or left it, and when
// its page hears the window's left edge. Pure: the times and reads are handed in.
class BarHover {
 public:
  using Clock = std::chrono::steady_clock;
  struct Frame {
    bool visible = false;
    BarFrame at;
  };
  // What the pass has the page hear.
  struct Pushes {
    std::optional<int> screen_x;
    const char* event = nullptr;  // kBarEnterScript, kBarLeaveScript or none
  };

  explicit BarHover(Clock::time_point start) : last_read_(start), last_event_(start) {}
  // Whether the pass at `now` must read the frame again before `pass`.
  bool needs_frame(Clock::time_point now, std::optional<std::pair<int, int>> pointer) const;
  // The frame read now, the bar having last asked for `asked_width`. While
  // a resize is on its way, the window's place and its size can be read at
  // different moments of it (on X, the place from the server, the size
  // from the last configure the toolkit heard), and the pointer would seem
  // to leave a bar that is only half moved. Such a frame is not taken (the
  // last one stands) until the width follows, or for at most a second.
  void frame_read(Clock::time_point now, Frame frame, int asked_width);
  // The pass at `now` with the pointer at `pointer` (none: not known).
  Pushes pass(Clock::time_point now, std::optional<std::pair<int, int>> pointer);
  // The bar is off the screen and the watch rests: what its page hears
  // (kBarLeaveScript if the pointer was on it, else none).
  const char* hidden();

 private:
  std::optional<Frame> frame_;
  Clock::time_point last_read_;
  std::optional<Clock::time_point> unsettled_since_;  // the first frame not yet at its width
  bool inside_ = false;
  Clock::time_point last_event_;
  std::optional<int> last_x_;
  Clock::time_point last_push_{};
};

// The bar: window "bar" and its watch. Methods marked "main thread" run
// there; the rest are safe from any thread and carry themselves there.
class BarWindow {
 public:
  struct Parts {
    platform::PageHost* host = nullptr;
    StatusBlock* status = nullptr;      // the recorder's status, read for the bar's wishes
    BarDismissal* dismissal = nullptr;  // the mark Hide leaves
    // Whether window "main" is visible, unminimised and focused (main thread).
    std::function<bool()> main_in_front;
    std::function<std::vector<platform::Monitor>()> monitors;
    boost::asio::any_io_executor executor;  // where `close_later` waits
    std::chrono::milliseconds close_delay{12000};
    // How `close_later` waits out its delay; empty: a timer.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
    std::chrono::milliseconds watch_every{100};
    std::function<BarHover::Clock::time_point()> now = [] { return BarHover::Clock::now(); };
  };

  explicit BarWindow(Parts parts);
  // Main thread: the window goes, and its watch ends at its next pass.
  ~BarWindow();
  BarWindow(const BarWindow&) = delete;
  BarWindow& operator=(const BarWindow&) = delete;

  // Whether window "bar" exists (or has been asked for and not closed since).
  bool exists() const { return exists_.load(std::memory_order_acquire); }
  void open();
  void close();
  // Closes it after the close delay unless it is wanted again by then.
  void close_later();
  // The interface tick's step: `follow_focus_now` on the main thread.
  void follow_focus();
  // `open_bar_if_absent`: lifts the dismissal mark, opens the bar when it is
  // not there; true when it stands and window "main" is not in front. Main thread.
  bool bring_up_now();
  // The page's Hide: marks it dismissed for the meeting it shows, closes it.
  void dismiss();
  // The page's leave fade is over: closes it unless it is wanted.
  void done();

  // ---- main thread ---------------------------------------------------------------
  bool open_now();
  void close_now();
  void close_unless_wanted_now();
  // Grows (`expanded`) or shrinks it; opening `left` keeps its right edge.
  void expand_now(bool expanded, bool left);
  // Shows it (`back`) or hides it. Each show, this one or any other (a
  // screen moment's, a page's coming back), puts it at its place, on a
  // monitor: placed before it maps (and here again after, since a window
  // manager may place a window that maps again anew).
  void step_aside_now(bool back);
  // Visible exactly while window "main" is not in front.
  void follow_focus_now();
  BarState state() {
    std::lock_guard lock(state_lock_);
    return state_;
  }

 private:
  // The pointer watch, a pass every `watch_every` while the bar shows; a
  // new one ends any before it.
  void start_watch();
  bool watch_pass(std::uint64_t generation, BarHover& hover);
  // Takes a move of the shown bar since it was last placed (its page's
  // drag) into its place.
  void keep_moved_place();
  // Moves and sizes it to its frame for `state_` at its place.
  void place();

  Parts parts_;
  std::atomic<bool> exists_{false};
  std::mutex state_lock_;  // held by expand across its read and resize
  BarState state_ = BarState::Closed;
  std::atomic<std::uint64_t> generation_{0};
  // Main thread: the bar's place, where its closed square stands unless no
  // monitor holds it there (it opens at the work area's corner and moves
  // with its page's drags), and the frame it was last put at. The place is
  // the bar's own and never read back from a hidden window, whose position
  // the toolkit gives as the one it last asked for itself.
  std::pair<int, int> square_{0, 0};
  BarFrame shown_;
  platform::WindowSubscription events_;  // its shows and moves (main thread)
  // Whether the window system has told where it stands since it was last
  // shown (main thread).
  bool configured_ = false;
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tessavon::shell
