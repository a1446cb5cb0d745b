#include "shell/windows/bar_window.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "base/pause.hpp"
#include "platform/main_thread.hpp"
#include "shell/page_shell.hpp"
#include "shell/window_place.hpp"

namespace tessavon::shell {
namespace {

namespace asio = boost::asio;

auto bar_window_logger() {
  static auto log = log::get("shell");
  return log;
}

constexpr std::pair<int, int> kNoDisplayPlace{1200, 900};
constexpr int kNearMargin = 120;
constexpr int kOpenWidthAbove = 400;
constexpr auto kRepeat = std::chrono::seconds(1);

bool within(std::pair<int, int> p, const BarFrame& f, int margin) {
  return f.x - margin <= p.first && p.first < f.x + f.width + margin && f.y - margin <= p.second &&
         p.second < f.y + f.height + margin;
}

}  // namespace

std::pair<int, int> bar_placement(const std::vector<platform::Monitor>& monitors) {
  const platform::Monitor* m = primary_monitor(monitors);
  if (m == nullptr || !(m->scale > 0) || !std::isfinite(m->scale)) return kNoDisplayPlace;
  // The monitors come in the X server's pixels; the window goes in points.
  const double s = m->scale;
  const auto& w = m->work_area;
  const double left = w.x / s;
  const double top = w.y / s;
  const double width = w.width / s;
  const double height = w.height / s;
  const double x = left + std::max(width - kBarSize - kBarMargin, 0.0);
  const double y = top + std::max(height - kBarSize - kBarMargin, 0.0);
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

std::optional<BarState> bar_expand_step(BarState state, bool expanded, bool left) {
  if ((state != BarState::Closed) == expanded) return std::nullopt;
  if (!expanded) return BarState::Closed;
  return left ? BarState::OpenLeft : BarState::OpenRight;
}

BarFrame bar_frame_on_screen(std::pair<int, int> square, BarState state,
                             const std::vector<platform::Monitor>& monitors) {
  BarFrame frame{square.first, square.second, kBarSize, kBarSize};
  if (state != BarState::Closed) frame.width = kBarOpenWidth;
  if (state == BarState::OpenLeft) frame.x -= kBarOpenWidth - kBarSize;
  return fit_on_monitor(frame, monitors);
}

std::string bar_screen_x_script(int x) {
  return fmt::format("window.screenX = {}", x);
}

// ---- the pointer watch's reckoning -------------------------------------------------

bool BarHover::needs_frame(Clock::time_point now,
                           std::optional<std::pair<int, int>> pointer) const {
  if (!frame_) return true;
  if (now - last_read_ >= kRepeat) return true;
  if (frame_->at.width >= kOpenWidthAbove) return true;
  return pointer && within(*pointer, frame_->at, kNearMargin);
}

void BarHover::frame_read(Clock::time_point now, Frame frame, int asked_width) {
  if (frame.at.width != asked_width) {
    if (!unsettled_since_) unsettled_since_ = now;
    if (now - *unsettled_since_ < kRepeat) return;
  }
  unsettled_since_.reset();
  frame_ = frame;
  last_read_ = now;
}

BarHover::Pushes BarHover::pass(Clock::time_point now, std::optional<std::pair<int, int>> pointer) {
  Pushes out;
  if (!pointer || !frame_) return out;
  const bool now_inside = frame_->visible && within(*pointer, frame_->at, 0);
  if (now_inside && (!inside_ || now - last_event_ >= kRepeat)) {
    out.event = kBarEnterScript;
  } else if (!now_inside && inside_) {
    out.event = kBarLeaveScript;
  }
  if (frame_->at.width < kOpenWidthAbove) {
    const int x = frame_->at.x;
    if (!last_x_ || out.event == kBarEnterScript || *last_x_ != x || now - last_push_ >= kRepeat) {
      out.screen_x = x;
      last_x_ = x;
      last_push_ = now;
    }
  }
  if (out.event != nullptr) last_event_ = now;
  inside_ = now_inside;
  return out;
}

const char* BarHover::hidden() {
  const bool was_inside = inside_;
  inside_ = false;
  return was_inside ? kBarLeaveScript : nullptr;
}

// ---- the window ----------------------------------------------------------------------

BarWindow::BarWindow(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.monitors) parts_.monitors = [] { return platform::list_monitors(); };
}

BarWindow::~BarWindow() {
  *live_ = false;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  if (parts_.host->has_window(kBarWindow)) parts_.host->close_window(kBarWindow);
}

void BarWindow::open() {
  exists_.store(true, std::memory_order_release);
  platform::run_on_main([this, live = live_] {
    if (*live) open_now();
  });
}

void BarWindow::close() {
  platform::run_on_main([this, live = live_] {
    if (*live) close_now();
  });
}

void BarWindow::close_later() {
  auto wait = [this, live = live_, delay = parts_.close_delay,
               pause = parts_.wait]() -> asio::awaitable<void> {
    try {
      asio::awaitable<void> waited = pause ? pause(delay) : pause_for(delay);
      co_await std::move(waited);
    } catch (const boost::system::system_error&) {
      co_return;  // the run time is ending
    }
    if (!*live) co_return;
    platform::run_on_main([this, live] {
      if (*live) close_unless_wanted_now();
    });
  };
  asio::co_spawn(parts_.executor, std::move(wait), asio::detached);
}

void BarWindow::follow_focus() {
  platform::run_on_main([this, live = live_] {
    if (*live) follow_focus_now();
  });
}

bool BarWindow::bring_up_now() {
  if (parts_.dismissal != nullptr) parts_.dismissal->clear();
  if (!parts_.host->has_window(kBarWindow)) open_now();
  return parts_.host->has_window(kBarWindow) && !(parts_.main_in_front && parts_.main_in_front());
}

void BarWindow::dismiss() {
  if (parts_.status != nullptr && parts_.dismissal != nullptr) {
    const RecorderSnapshot b = parts_.status->get();
    if (bar_wanted(b)) parts_.dismissal->dismiss(coach_meeting(b));
  }
  close_now();
}

void BarWindow::done() {
  close_unless_wanted_now();
}

bool BarWindow::open_now() {
  platform::PageHost& host = *parts_.host;
  if (host.has_window(kBarWindow)) return true;
  const bool main_in_front = parts_.main_in_front && parts_.main_in_front();
  {
    std::lock_guard lock(state_lock_);
    state_ = BarState::Closed;
  }
  const auto monitors = parts_.monitors();
  square_ = bar_placement(monitors);
  shown_ = bar_frame_on_screen(square_, BarState::Closed, monitors);
  const int x = shown_.x;
  const int y = shown_.y;
  platform::WindowSpec spec;
  spec.label = kBarWindow;
  spec.title = kBarTitle;
  spec.width = kBarSize;
  spec.height = kBarSize;
  spec.decorated = false;
  spec.resizable = false;
  spec.keep_above = true;
  spec.all_workspaces = true;
  spec.skip_taskbar = true;
  spec.takes_focus = false;
  spec.utility = true;
  spec.transparent = true;
  // Without a compositor the square shows this, under the page's circle.
  spec.background = platform::Rgba{0.11, 0.11, 0.13, 1};
  spec.position = std::pair{x, y};
  host.open_window(spec);
  // Each show maps it at its place, and a drag of its page moves the place.
  platform::WindowEvents events;
  events.showing = [this] {
    {
      std::lock_guard lock(state_lock_);
      configured_ = false;
      place();
    }
    start_watch();
  };
  events.move = [this](const platform::WindowFrame&) {
    std::lock_guard lock(state_lock_);
    configured_ = true;
    keep_moved_place();
  };
  events_ = host.subscribe(kBarWindow, std::move(events));
  platform::WebView* view = host.has_window(kBarWindow)
                                ? host.add_view(kBarWindow, kBarView, platform::ViewKind::page)
                                : nullptr;
  if (view == nullptr) {
    if (host.has_window(kBarWindow)) host.close_window(kBarWindow);
    exists_.store(false, std::memory_order_release);
    bar_window_logger()->error("the floating bar could not open: {}",
                               "the page host made no window");
    return false;
  }
  view->add_init_script(bar_screen_x_script(x));
  view->navigate(page_url("/bar.html"));
  exists_.store(true, std::memory_order_release);
  start_watch();

  if (main_in_front) {
    step_aside_now(false);
  } else {
    step_aside_now(true);
  }
  bar_window_logger()->info(
      "floating bar opened at ({}, {}){}", x, y,
      main_in_front ? ", stepping aside while the Tessavon window is in front" : "");
  return true;
}

void BarWindow::close_now() {
  {
    std::lock_guard lock(state_lock_);
    state_ = BarState::Closed;
  }
  exists_.store(false, std::memory_order_release);
  events_.end();
  if (parts_.host->has_window(kBarWindow)) parts_.host->close_window(kBarWindow);
}

void BarWindow::close_unless_wanted_now() {
  if (parts_.status != nullptr && bar_wanted(parts_.status->get())) {
    bar_window_logger()->info("the floating bar is wanted again and stays");
    return;
  }
  if (parts_.host->has_window(kBarWindow))
    bar_window_logger()->info("floating bar closed: no longer wanted");
  close_now();
}

void BarWindow::expand_now(bool expanded, bool left) {
  if (!parts_.host->has_window(kBarWindow)) return;
  std::lock_guard lock(state_lock_);
  const auto next = bar_expand_step(state_, expanded, left);
  if (!next) return;
  keep_moved_place();
  state_ = *next;
  place();
}

void BarWindow::step_aside_now(bool back) {
  platform::PageHost& host = *parts_.host;
  if (!host.has_window(kBarWindow)) return;
  if (!back) {
    {
      std::lock_guard lock(state_lock_);
      keep_moved_place();
    }
    host.hide_window(kBarWindow);
    return;
  }
  // Its `showing` places it before it maps.
  host.show_window(kBarWindow, false);
  // Moved there again, since a window manager may place a window that maps
  // again anew.
  std::lock_guard lock(state_lock_);
  host.move_window(kBarWindow, shown_.x, shown_.y);
}

void BarWindow::keep_moved_place() {
  platform::PageHost& host = *parts_.host;
  if (!host.window_visible(kBarWindow)) return;
  // While a resize of its own is on its way the place read may still be
  // the old one: only a bar at the size it last asked for is read.
  const auto at = host.window_position(kBarWindow);
  const auto size = host.window_size(kBarWindow);
  if (!at || !size || *size != std::pair{shown_.width, shown_.height}) return;
  if (at->x == shown_.x && at->y == shown_.y) return;
  if (state_ == BarState::Closed) {
    // The square shows as it is: where it was dropped is its place, also
    // when it had been moved onto the screen from a place off it.
    square_ = {at->x, at->y};
  } else {
    // The open bar may stand moved in from the edge: its square moves by
    // as much.
    square_.first += at->x - shown_.x;
    square_.second += at->y - shown_.y;
  }
  shown_.x = at->x;
  shown_.y = at->y;
}

void BarWindow::place() {
  shown_ = bar_frame_on_screen(square_, state_, parts_.monitors());
  parts_.host->move_resize_window(kBarWindow, shown_.x, shown_.y, shown_.width, shown_.height);
}

void BarWindow::follow_focus_now() {
  platform::PageHost& host = *parts_.host;
  if (!host.has_window(kBarWindow)) return;
  const bool in_front = parts_.main_in_front && parts_.main_in_front();
  const bool visible = host.window_visible(kBarWindow);
  if (visible != in_front) return;
  bar_window_logger()->debug("floating bar {}", in_front ? "stepping aside" : "back in view");
  step_aside_now(!in_front);
}

void BarWindow::start_watch() {
  const std::uint64_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto hover = std::make_shared<BarHover>(parts_.now());
  platform::every_on_main(parts_.watch_every, [this, live = live_, generation, hover] {
    return *live && watch_pass(generation, *hover);
  });
}

// One pass of the pointer watch; false ends it.
bool BarWindow::watch_pass(std::uint64_t generation, BarHover& hover) {
  platform::PageHost& host = *parts_.host;
  if (generation_.load(std::memory_order_acquire) != generation) return false;
  if (!host.has_window(kBarWindow)) return false;
  platform::WebView* view = host.find_view(kBarWindow, kBarView);
  if (view == nullptr) return false;
  if (!host.window_visible(kBarWindow)) {
    // Stepped aside behind window "main" or hidden for a moment: nothing to
    // watch until its next show starts the watch again.
    if (const char* left = hover.hidden()) view->eval(left);
    return false;
  }
  const auto now = parts_.now();
  const auto pointer = host.pointer_position();
  if (hover.needs_frame(now, pointer)) {
    const auto at = host.window_position(kBarWindow);
    const auto size = host.window_size(kBarWindow);
    if (!at || !size) return false;
    int asked_width = kBarSize;
    {
      std::lock_guard lock(state_lock_);
      if (state_ != BarState::Closed) asked_width = kBarOpenWidth;
      // Until the window system has placed a window that was just shown,
      // the toolkit gives its place as the screen's corner.
      if (!configured_ && (at->x != shown_.x || at->y != shown_.y)) return true;
    }
    hover.frame_read(
        now, {host.window_visible(kBarWindow), BarFrame{at->x, at->y, size->first, size->second}},
        asked_width);
  }
  const auto pushes = hover.pass(now, pointer);
  if (pushes.screen_x) view->eval(bar_screen_x_script(*pushes.screen_x));
  if (pushes.event != nullptr) view->eval(pushes.event);
  return true;
}

}  // namespace tessavon::shell
