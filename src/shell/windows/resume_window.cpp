#include "shell/windows/resume_window.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "platform/main_thread.hpp"
#include "platform/monitors.hpp"
#include "shell/page_shell.hpp"
#include "shell/portal_scripts.hpp"
#include "shell/window_place.hpp"

namespace tessavon::shell {
namespace {

std::shared_ptr<spdlog::logger> resume_window_logger() {
  static auto l = log::get("resume");
  return l;
}

constexpr auto kHop = std::chrono::seconds(5);
constexpr auto kListBound = std::chrono::seconds(1);

}  // namespace

PointFrame card_frame(const std::optional<platform::Monitor>& primary, int height) {
  const PointFrame asked{kCardMargin, kCardMargin, kCardWidth, height};
  const auto area = primary ? work_area_points(*primary) : std::nullopt;
  if (!area) return asked;
  // What a side may be: the work area less both margins (all of it when
  // it is not that large).
  const auto room = [](int length) {
    return length > 2 * kCardMargin ? length - 2 * kCardMargin : std::max(length, 1);
  };
  PointFrame frame;
  frame.width = std::min(kCardWidth, room(area->right - area->left));
  frame.height = std::min(height, room(area->bottom - area->top));
  frame.x = area->right - kCardMargin - frame.width;
  frame.y = area->bottom - kCardMargin - frame.height;
  return fit_on_monitor(frame, {*primary});
}

std::optional<platform::Monitor> primary_monitor() {
  const auto monitors = platform::list_monitors();
  const platform::Monitor* primary = primary_monitor(monitors);
  if (primary == nullptr) return std::nullopt;
  return *primary;
}

ResumeWindow::ResumeWindow(platform::PageHost& host, Guarded<std::optional<ResumeCard>>& slot,
                           std::atomic<bool>& website_dark,
                           std::function<std::optional<platform::Monitor>()> primary,
                           std::unique_ptr<platform::WindowList> windows)
    : host_(host),
      slot_(slot),
      website_dark_(website_dark),
      primary_(std::move(primary)),
      windows_(std::move(windows)) {}

void ResumeWindow::open(std::uint64_t serial) {
  if (host_.has_window(kResumeWindow)) return;
  platform::WindowSpec spec;
  spec.label = kResumeWindow;
  spec.title = "Back to your work";
  asked_height_ = kCardHeight;
  const PointFrame frame = card_frame(primary_(), asked_height_);
  spec.width = frame.width;
  spec.height = frame.height;
  spec.decorated = false;
  spec.resizable = true;  // only so that the card can fit its page
  spec.keep_above = true;
  spec.skip_taskbar = true;
  spec.takes_focus = false;
  // The website's dark look from the first paint, before the page answers.
  const bool dark = website_dark_.load();
  if (dark) spec.background = kDarkPageBackground;
  spec.position = std::pair<int, int>{frame.x, frame.y};
  host_.open_window(spec);
  platform::WebView* view =
      host_.has_window(kResumeWindow)
          ? host_.add_view(kResumeWindow, kResumeView, platform::ViewKind::page)
          : nullptr;
  if (view == nullptr) {
    clear_resume_slot_of(serial);
    resume_window_logger()->warn("resume: the card could not open: {}",
                                 "the page host made no window");
    if (host_.has_window(kResumeWindow)) host_.close_window(kResumeWindow);
    return;
  }
  if (dark) {
    view->set_background(kDarkPageBackground);
    dress(*view);
  }
  platform::WindowEvents events;
  events.destroyed = [this, serial] { clear_resume_slot_of(serial); };
  // Each show (also after a screen moment hid it) is in the corner.
  events.showing = [this] { fit_now(asked_height_); };
  events_ = host_.subscribe(kResumeWindow, std::move(events));
  view->navigate(page_url("/resume.html"));
  host_.show_window(kResumeWindow, false);
}

void ResumeWindow::clear_resume_slot_of(std::uint64_t serial) {
  slot_.change([serial](std::optional<ResumeCard>& held) {
    if (held && held->serial == serial) held.reset();
  });
}

void ResumeWindow::close() {
  if (host_.has_window(kResumeWindow)) host_.close_window(kResumeWindow);
}

void ResumeWindow::fit_now(int height) {
  if (!host_.has_window(kResumeWindow)) return;
  asked_height_ = height;
  const PointFrame frame = card_frame(primary_(), height);
  // Size and place together: it never shows at one without the other.
  host_.move_resize_window(kResumeWindow, frame.x, frame.y, frame.width, frame.height);
}

std::vector<WindowNow> ResumeWindow::windows_now(const std::vector<WorkWindow>& windows) {
  std::lock_guard guard(list_lock_);
  const auto deadline = std::chrono::steady_clock::now() + kListBound;
  const auto clients = windows_->client_windows(deadline);
  std::vector<WindowNow> now;
  for (const auto& w : windows) {
    WindowNow seen;
    const auto id = static_cast<std::uint32_t>(w.handle);
    seen.open = clients && std::find(clients->begin(), clients->end(), id) != clients->end();
    if (seen.open) seen.title = windows_->window_title(id, deadline);
    now.push_back(std::move(seen));
  }
  return now;
}

bool ResumeWindow::bring_back(const WorkWindow& window) {
  std::lock_guard guard(list_lock_);
  return windows_->activate(static_cast<std::uint32_t>(window.handle), kBringBackWait);
}

boost::asio::awaitable<void> ResumeWindow::close_card() {
  auto job = [this] { close(); };
  auto done = co_await platform::on_main(kHop, std::move(job));
  if (!done) resume_window_logger()->debug("resume: the card did not close: {}", done.error());
}

boost::asio::awaitable<void> ResumeWindow::fit_card(int height) {
  auto job = [this, height] { fit_now(height); };
  auto done = co_await platform::on_main(kHop, std::move(job));
  if (!done) resume_window_logger()->debug("resume: the card did not fit: {}", done.error());
}

}  // namespace tessavon::shell
