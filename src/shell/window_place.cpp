#include "shell/window_place.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace tessavon::shell {
namespace {

namespace asio = boost::asio;

auto window_place_logger() {
  static auto l = log::get("shell");
  return l;
}

// The outer frame is taken as this much wider and higher than the inner size.
constexpr double kFrameWidth = 16;
constexpr double kFrameHeight = 40;
// How much of a window a monitor must still show, and the edge margins.
constexpr double kVisibleOverlap = 120;
constexpr double kEdgeMargin = 8;
constexpr double kTitleMargin = 32;

struct Area {
  double left, top, right, bottom;
};

Area work_of(const platform::Monitor& m) {
  const auto& w = m.work_area;
  return {static_cast<double>(w.x), static_cast<double>(w.y), static_cast<double>(w.x) + w.width,
          static_cast<double>(w.y) + w.height};
}

// The first monitor that still shows enough of the window left at `p`.
const platform::Monitor* fitting_monitor(const Placement& p,
                                         const std::vector<platform::Monitor>& monitors) {
  const double s = p.scale;
  const double left = p.x * s;
  const double top = p.y * s;
  const double right = (p.x + p.width + kFrameWidth) * s;
  for (const auto& m : monitors) {
    const Area work = work_of(m);
    if (std::min(right, work.right) - std::max(left, work.left) >= kVisibleOverlap * s &&
        top >= work.top - kEdgeMargin * s && (p.y + kTitleMargin) * s <= work.bottom) {
      return &m;
    }
  }
  return nullptr;
}

// The first monitor whose area holds the logical point (lx, ly).
const platform::Monitor* monitor_holding(double lx, double ly,
                                         const std::vector<platform::Monitor>& monitors) {
  for (const auto& n : monitors) {
    const double px = std::round(lx * n.scale);
    const double py = std::round(ly * n.scale);
    const auto& g = n.geometry;
    if (g.x <= px + kEdgeMargin * n.scale && px <= g.x + g.width && g.y <= py &&
        py <= g.y + g.height) {
      return &n;
    }
  }
  return nullptr;
}

platform::WindowStart maximised(std::pair<int, int> size) {
  return {size.first, size.second, std::nullopt, true};
}

int whole(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

const platform::Monitor* primary_monitor(const std::vector<platform::Monitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return &m;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

std::optional<PointArea> work_area_points(const platform::Monitor& m) {
  const double s = m.scale;
  if (!(s > 0) || !std::isfinite(s)) return std::nullopt;
  // The work area comes in pixels.
  const auto& w = m.work_area;
  return PointArea{static_cast<int>(std::ceil(w.x / s)), static_cast<int>(std::ceil(w.y / s)),
                   static_cast<int>(std::floor((w.x + w.width) / s)),
                   static_cast<int>(std::floor((w.y + w.height) / s))};
}

PointFrame fit_on_monitor(PointFrame frame, const std::vector<platform::Monitor>& monitors) {
  std::optional<PointArea> best;
  long long best_overlap = -1;
  double best_distance = 0;
  const int right = frame.x + frame.width;
  const int bottom = frame.y + frame.height;
  for (const auto& m : monitors) {
    if (m.work_area.width <= 0 || m.work_area.height <= 0) continue;
    const auto points = work_area_points(m);
    if (!points || points->right <= points->left || points->bottom <= points->top) continue;
    const PointArea& area = *points;
    const long long across =
        std::max(0, std::min(right, area.right) - std::max(frame.x, area.left));
    const long long down = std::max(0, std::min(bottom, area.bottom) - std::max(frame.y, area.top));
    const long long overlap = across * down;
    const double dx = std::max({area.left - right, 0, frame.x - area.right});
    const double dy = std::max({area.top - bottom, 0, frame.y - area.bottom});
    const double distance = std::hypot(dx, dy);
    if (!best || overlap > best_overlap ||
        (overlap == 0 && best_overlap == 0 && distance < best_distance)) {
      best = area;
      best_overlap = overlap;
      best_distance = distance;
    }
  }
  if (!best) return frame;
  const auto into = [](int at, int length, int low, int high) {
    return length >= high - low ? low : std::clamp(at, low, high - length);
  };
  frame.x = into(frame.x, frame.width, best->left, best->right);
  frame.y = into(frame.y, frame.height, best->top, best->bottom);
  return frame;
}

std::pair<int, int> default_window_size(const std::vector<platform::Monitor>& monitors) {
  const platform::Monitor* m = primary_monitor(monitors);
  if (m == nullptr || !(m->scale > 0)) return {kMainDefaultWidth, kMainDefaultHeight};
  const double width = m->geometry.width / m->scale;
  const double height = m->geometry.height / m->scale;
  if (!std::isfinite(width) || !std::isfinite(height)) {
    return {kMainDefaultWidth, kMainDefaultHeight};
  }
  return {whole(std::clamp<double>(width, kMainMinWidth, kMainDefaultWidth)),
          whole(std::clamp<double>(height, kMainMinHeight, kMainDefaultHeight))};
}

platform::WindowStart restore_window(const std::optional<Placement>& held,
                                     const std::vector<platform::Monitor>& monitors) {
  const auto size = default_window_size(monitors);
  if (!held) return maximised(size);
  const Placement& p = *held;
  const platform::Monitor* fit =
      placement_usable(p) && !monitors.empty() ? fitting_monitor(p, monitors) : nullptr;
  if (fit != nullptr && fit->scale > 0) {
    const double k = fit->scale;
    const Area work = work_of(*fit);
    const double width = std::max(std::min(p.width, fit->work_area.width / k - kFrameWidth),
                                  static_cast<double>(kMainMinWidth));
    const double height = std::max(std::min(p.height, fit->work_area.height / k - kFrameHeight),
                                   static_cast<double>(kMainMinHeight));
    const double max_x = std::max(work.right - k * (width + kFrameWidth), work.left);
    const double max_y = std::max(work.bottom - k * (height + kFrameHeight), work.top);
    const double cx = std::max(std::min(p.x * p.scale, max_x), work.left);
    const double cy = std::max(std::min(p.y * p.scale, max_y), work.top);
    for (double y : {cy, max_y, work.top}) {
      for (double x : {cx, max_x, work.left}) {
        const double lx = x / k;
        const double ly = y / k;
        const platform::Monitor* n = monitor_holding(lx, ly, monitors);
        if (n == nullptr || (n != fit && n->scale != fit->scale)) continue;
        return {whole(width), whole(height), std::pair{whole(lx), whole(ly)}, p.maximized};
      }
    }
  }
  // Each line says what really kept the place from being used.
  if (monitors.empty()) {
    window_place_logger()->info("no screen is known now, so the window opens filling the screen");
  } else if (!placement_usable(p)) {
    window_place_logger()->info(
        "where the window was left is not a usable place, so it opens filling the screen");
  } else if (p.maximized) {
    // Opened as it was left; only its place for when it is unmaximised is lost.
    window_place_logger()->info(
        "the window opens maximised, as it was left; its place before that ({}, {}, {} by {} at "
        "scale {}) is on no screen now",
        p.x, p.y, p.width, p.height, p.scale);
  } else {
    window_place_logger()->info(
        "where the window was left ({}, {}, {} by {} at scale {}) is on no screen now, so it "
        "opens filling the screen",
        p.x, p.y, p.width, p.height, p.scale);
  }
  return maximised(size);
}

std::optional<Placement> placement_from_frame(const platform::WindowFrame& frame,
                                              const std::optional<Placement>& held) {
  const double s = frame.scale;
  // The frame in pixels.
  const double x = frame.x * s;
  const double y = frame.y * s;
  const double w = frame.width * s;
  const double h = frame.height * s;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
      !std::isfinite(s) || !(s > 0) || frame.minimized || w == 0 || h == 0 ||
      (x <= -32000 && y <= -32000)) {
    return std::nullopt;
  }
  if (!frame.maximized) return Placement{frame.x, frame.y, frame.width, frame.height, false, s};

  const bool usable = held && placement_usable(*held);
  if (usable) {
    const Placement& p = *held;
    const double cx = p.scale * (p.x + (p.width + kFrameWidth) / 2);
    const double cy = p.scale * (p.y + (p.height + kFrameHeight) / 2);
    if (x <= cx && cx < x + w + kFrameWidth * s && y <= cy && cy < y + h + kFrameHeight * s) {
      return Placement{p.x, p.y, p.width, p.height, true, p.scale};
    }
  }
  const double width = usable ? held->width : kMainDefaultWidth;
  const double height = usable ? held->height : kMainDefaultHeight;
  const double px =
      std::max(x + ((w + kFrameWidth * s) - s * (width + kFrameWidth)) / 2, x + kEdgeMargin * s);
  const double py =
      std::max(y + ((h + kFrameHeight * s) - s * (height + kFrameHeight)) / 2, y + kEdgeMargin * s);
  return Placement{px / s, py / s, width, height, true, s};
}

struct WindowPlacement::Shared {
  PlacementFile* file = nullptr;
  asio::thread_pool* blocking = nullptr;
  Wait wait;
  std::function<void(PlacementFile&)> write;
  const Clock* clock = nullptr;
  std::atomic<std::uint64_t> moves{0};
  // The latest change's time on `clock`, as a count since its epoch.
  std::atomic<std::chrono::steady_clock::rep> changed_at{0};
  // Whether a save after moves is on its way: its task waits, or has not yet
  // looked at the time of the latest change for the last time.
  std::atomic<bool> save_due{false};
  // The wait's timer when none is given; only the one save on its way uses it.
  std::optional<asio::steady_timer> timer;

  std::chrono::steady_clock::duration quiet_end() const {
    return std::chrono::steady_clock::duration(changed_at.load()) + kPlacementQuiet;
  }
  std::chrono::steady_clock::duration now() const { return clock->mono().time_since_epoch(); }
};

WindowPlacement::WindowPlacement(Parts parts)
    : parts_(std::move(parts)), shared_(std::make_shared<Shared>()) {
  shared_->file = parts_.file;
  shared_->blocking = parts_.blocking;
  shared_->wait = parts_.wait;
  shared_->write = parts_.write;
  shared_->clock = parts_.clock;
  if (!shared_->wait) {
    asio::steady_timer& timer = shared_->timer.emplace(parts_.executor);
    shared_->wait = [&timer](std::chrono::milliseconds quiet) -> asio::awaitable<void> {
      timer.expires_after(quiet);
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
}

platform::WindowStart WindowPlacement::start() {
  return restore_window(parts_.file->held(), parts_.monitors());
}

void WindowPlacement::moved(const platform::WindowFrame& frame) {
  auto placement = placement_from_frame(frame, parts_.file->held());
  if (!placement || !parts_.file->store(*placement)) return;
  shared_->moves.fetch_add(1);
  shared_->changed_at.store(parts_.clock->mono().time_since_epoch().count());
  // The save on its way waits for this change too.
  if (shared_->save_due.exchange(true)) return;
  auto body = [shared = shared_] { return save_after_moves(shared); };
  keep(spawn_task(parts_.executor, "placement save", std::move(body)));
}

asio::awaitable<void> WindowPlacement::save_after_moves(std::shared_ptr<Shared> shared) {
  for (;;) {
    const auto now = shared->now();
    const auto end = shared->quiet_end();
    if (now < end) {
      co_await shared->wait(std::chrono::ceil<std::chrono::milliseconds>(end - now));
      continue;
    }
    shared->save_due.store(false);
    // A change made since the look above found this save on its way and
    // started none; unless a later change has started its own, this one
    // waits for it.
    if (shared->now() >= shared->quiet_end()) break;
    if (shared->save_due.exchange(true)) co_return;
  }
  co_await save_now(std::move(shared));
}

asio::awaitable<void> WindowPlacement::save_now(std::shared_ptr<Shared> shared) {
  auto job = [shared] { shared->write(*shared->file); };
  // A failed blocking job has nothing to tell: the write logs its own failure.
  (void)co_await run_blocking(*shared->blocking, std::move(job));
}

void WindowPlacement::closed() {
  auto body = [shared = shared_] { return save_now(shared); };
  keep(spawn_task(parts_.executor, "placement save", std::move(body)));
}

void WindowPlacement::keep(TaskHandle task) {
  std::lock_guard guard(tasks_lock_);
  saves_.push_back(std::move(task));
  if (saves_.size() >= sweep_at_) {
    std::erase_if(saves_, [](const TaskHandle& t) { return t.done(); });
    sweep_at_ = std::max<std::size_t>(64, 2 * saves_.size());
  }
}

void WindowPlacement::save_at_exit() {
  parts_.write(*parts_.file);
}

std::uint64_t WindowPlacement::moves() const {
  return shared_->moves.load();
}

asio::awaitable<void> WindowPlacement::settled() {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard guard(tasks_lock_);
    tasks = saves_;
  }
  for (const auto& task : tasks) co_await task.join();
}

}  // namespace tessavon::shell
