#pragma once
// Where window "main" opens and how its moves are kept: the size and place
// it is built at (from the held placement and the monitors), the placement a
// reported frame leaves, and the saves of window.json (one per burst of
// moves, one per close, one at exit). Also the rule that keeps the program's
// small windows (the floating bar, the card) wholly on a monitor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "platform/monitors.hpp"
#include "platform/window_frame.hpp"
#include "state/placement.hpp"

namespace tessavon::shell {

// Window "main"'s inner size in logical points: the default and the least
// it may be.
inline constexpr int kMainDefaultWidth = 1280;
inline constexpr int kMainDefaultHeight = 840;
inline constexpr int kMainMinWidth = 880;
inline constexpr int kMainMinHeight = 600;

// How long the placement must stay unchanged before it is written.
inline constexpr std::chrono::milliseconds kPlacementQuiet{1000};

// The inner size window "main" is built at: the primary monitor (else the
// first) in logical points, limited to 880..1280 x 600..840; 1280 x 840
// when there is no monitor or its size is not a number.
std::pair<int, int> default_window_size(const std::vector<platform::Monitor>& monitors);

// The primary monitor, else the first; none without monitors.
const platform::Monitor* primary_monitor(const std::vector<platform::Monitor>& monitors);

// A window's frame in logical points: its outer top-left corner and its size.
struct PointFrame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PointFrame&) const = default;
};

// A monitor's work area as the whole logical points inside it; none when
// its scale is not a positive number.
struct PointArea {
  int left = 0, top = 0, right = 0, bottom = 0;
};
std::optional<PointArea> work_area_points(const platform::Monitor& monitor);

// `frame` moved the least it takes to lie wholly inside the work area of the
// monitor that holds most of it (when none holds any of it, the nearest); a
// side longer than the work area's starts at the area's edge. As it is when
// no monitor has a usable work area and scale.
PointFrame fit_on_monitor(PointFrame frame, const std::vector<platform::Monitor>& monitors);

// How window "main" starts: at the held placement, fitted to the monitors
// (a monitor must still show enough of it; its size is held within the work
// area), else maximised, with a line saying why when a placement was held:
// no screen known, an unusable place, or a place on no screen (a maximised
// one opens maximised as it was left).
platform::WindowStart restore_window(const std::optional<Placement>& held,
                                     const std::vector<platform::Monitor>& monitors);

// The placement the reported frame leaves, given the one held; none when the
// frame says nothing usable (minimised, a zero or non-finite size, a bad
// scale, a position of a hidden window at -32000). A maximised frame keeps
// the held frame when its centre lies inside the window, else records a
// normal-sized frame centred in it.
std::optional<Placement> placement_from_frame(const platform::WindowFrame& frame,
                                              const std::optional<Placement>& held);

// Window "main"'s placement through its life: built from the App's held
// placement file; `moved` runs on the main thread at each move and resize.
// A burst of moves has one save task and one timer: a move only notes its
// time (and starts the task when none waits), and the task, once its wait
// ends, waits again until a second has passed since the latest move.
class WindowPlacement {
 public:
  using Wait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  struct Parts {
    PlacementFile* file = nullptr;
    boost::asio::any_io_executor executor;         // where the save tasks run
    boost::asio::thread_pool* blocking = nullptr;  // where the file is written
    std::function<std::vector<platform::Monitor>()> monitors = [] {
      return platform::list_monitors();
    };
    Wait wait;  // the quiet before a save; empty: the placement's timer
    // How a save writes the file (on the blocking pool).
    std::function<void(PlacementFile&)> write = write_placement;
    // When the moves happen; `wait` lets it pass.
    const Clock* clock = &real_clock();
  };
  explicit WindowPlacement(Parts parts);
  WindowPlacement(const WindowPlacement&) = delete;
  WindowPlacement& operator=(const WindowPlacement&) = delete;

  // How window "main" is built (main thread, at each build).
  platform::WindowStart start();

  // A move or resize of window "main" (main thread): a changed placement is
  // held and written after a second without further change.
  void moved(const platform::WindowFrame& frame);

  // A close request of window "main": a task writes the placement once.
  void closed();

  // The program ends (main thread): the placement is written now.
  void save_at_exit();

  // How many times a move changed the placement.
  std::uint64_t moves() const;

  // Waits until the saves started so far have ended.
  boost::asio::awaitable<void> settled();

 private:
  struct Shared;
  static boost::asio::awaitable<void> save_after_moves(std::shared_ptr<Shared> shared);
  static boost::asio::awaitable<void> save_now(std::shared_ptr<Shared> shared);

  void keep(TaskHandle task);

  Parts parts_;
  std::shared_ptr<Shared> shared_;
  // The saves not yet seen to end (one per burst and one per close), and
  // the count at which they are next swept of those that have.
  std::mutex tasks_lock_;
  std::vector<TaskHandle> saves_;  // under tasks_lock_
  std::size_t sweep_at_ = 64;      // under tasks_lock_
};

}  // namespace tessavon::shell
