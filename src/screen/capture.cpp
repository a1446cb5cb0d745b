#include "screen/capture.hpp"

#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "meeting_apps/tables.hpp"
#include "platform/window_list.hpp"
#include "screen/moment_picture.hpp"
#include "state/notify.hpp"

namespace tessavon::screen {
namespace {

std::shared_ptr<spdlog::logger> capture_logger() {
  return log::get("capture");
}

constexpr std::uint32_t kPreviewSide = 1400;
// What the user hears when the road fails in a way it has no words for.
constexpr const char* kNotCaptured = "The screen could not be read. Try again.";

bool contains(const platform::DisplayInfo& d, std::pair<double, double> p) {
  return d.x <= p.first && p.first < d.x + d.width && d.y <= p.second && p.second < d.y + d.height;
}

}  // namespace

void CaptureSlot::store(PendingCapture moment) {
  std::lock_guard held(lock_);
  moment_ = std::move(moment);
}

std::optional<PendingCapture> CaptureSlot::read() const {
  std::lock_guard held(lock_);
  return moment_;
}

void CaptureSlot::forget(std::uint64_t id) {
  std::lock_guard held(lock_);
  if (moment_ && moment_->id == id) moment_.reset();
}

void CaptureSlot::clear() {
  std::lock_guard held(lock_);
  moment_.reset();
}

CaptureGeometry capture_geometry(const std::optional<WorkArea>& monitor) {
  if (!monitor || !(monitor->scale > 0) || !(monitor->width > 0) || !(monitor->height > 0)) {
    return CaptureGeometry{160, 90, 960, 720};
  }
  const double s = monitor->scale;
  const double aw = monitor->width / s;
  const double ah = monitor->height / s;
  const double w = std::min(aw * 0.8, 960.0);
  const double h = std::min(ah * 0.8, 720.0);
  return CaptureGeometry{static_cast<int>(std::lround(monitor->x / s + (aw - w) * 0.5)),
                         static_cast<int>(std::lround(monitor->y / s + (ah - h) * 0.5)),
                         static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h))};
}

Result<platform::DisplayInfo> choose_display(
    const std::vector<platform::DisplayInfo>& displays,
    std::optional<std::pair<double, double>> front_window_centre,
    std::optional<std::pair<double, double>> pointer) {
  for (const auto& place : {front_window_centre, pointer}) {
    if (!place) continue;
    for (const auto& d : displays) {
      if (contains(d, *place)) return d;
    }
  }
  if (displays.empty()) return fail("The screen could not be found.");
  for (const auto& d : displays) {
    if (d.main) return d;
  }
  return displays.front();
}

std::string png_data_url(std::string_view png) {
  std::string text(4 * ((png.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(png.data()),
                                      static_cast<int>(png.size()));
  text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return "data:image/png;base64," + text;
}

Result<std::string> moment_preview(const platform::ScreenPicture& picture) {
  const auto [pw, ph] = fit_within(picture.width, picture.height, kPreviewSide);
  auto small = crop_scale_picture(picture, {0, 0, picture.width, picture.height}, pw, ph);
  if (!small.ok()) return Error{small.error()};
  auto png = encode_png(small.value(), pw, ph, true);
  if (!png.ok()) return Error{png.error()};
  return png_data_url(png.value());
}

CaptureDesktop desktop_for_capture() {
  CaptureDesktop d;
  d.displays = [] { return platform::list_displays(); };
  d.front_window_centre = []() -> std::optional<std::pair<double, double>> {
    auto list = platform::open_window_list();
    const auto windows =
        list->list_windows(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    auto front = front_window_of_other_app(windows, static_cast<std::int32_t>(getpid()));
    if (!front) return std::nullopt;
    return std::pair<double, double>{front->x + front->width * 0.5, front->y + front->height * 0.5};
  };
  d.pointer = [] { return platform::cursor_location(); };
  d.picture = [](const platform::DisplayInfo& display) {
    return platform::screen_picture(display.id, platform::program_windows());
  };
  d.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  d.notify = [](const std::string& title, const std::string& body) {
    show_notification(title, body);
  };
  return d;
}

void CaptureRoad::capture_moment(const MomentAsk& ask) {
  // Taken before the window is looked for: the road builds window "capture"
  // hidden at its start, and a request meanwhile is dropped rather than
  // bringing that window forward before its moment is kept.
  if (busy_.exchange(true)) return;  // a moment is being taken: this one is dropped
  bool moved = false;
  Result<std::uint64_t> taken = std::uint64_t{0};
  {
    // Clears the flag however the road ends, so that moments are never
    // refused for good.
    struct Busy {
      std::atomic<bool>& flag;
      ~Busy() { flag.store(false, std::memory_order_release); }
    } busy{busy_};
    try {
      if (windows_.capture_open()) {
        windows_.bring_capture_forward();
        return;
      }
      taken = take(ask, moved);
    } catch (const std::exception& e) {
      capture_logger()->warn("the screen moment failed: {}", e.what());
      taken = fail(kNotCaptured);
    } catch (...) {
      capture_logger()->warn("the screen moment failed by an unknown error");
      taken = fail(kNotCaptured);
    }
  }
  if (taken.ok()) return;
  if (moved) windows_.show_main();
  capture_logger()->warn("screen moment not taken: {}", taken.error());
  desktop_.notify("Screen not captured", taken.error());
}

Result<std::uint64_t> CaptureRoad::take(const MomentAsk& ask, bool& moved) {
  // The display follows another program's window or the pointer, never
  // window "main", so it is chosen before main makes room.
  auto display =
      choose_display(desktop_.displays(), desktop_.front_window_centre(), desktop_.pointer());
  if (!display.ok()) return Error{display.error()};
  const auto& d = display.value();
  const long cx = std::lround(d.x) + std::lround(d.width) / 2;
  const long cy = std::lround(d.y) + std::lround(d.height) / 2;
  const CaptureGeometry place =
      capture_geometry(windows_.work_area_at(static_cast<int>(cx), static_cast<int>(cy)));

  // Window "capture" is built hidden now and its page loads while the
  // picture is taken; its page's `capture_get` waits for the moment. What
  // its end forgets and gives back is known only once the moment is kept.
  struct Made {
    std::atomic<std::uint64_t> id{0};
    std::atomic<bool> moved{false};
  };
  auto made = std::make_shared<Made>();
  struct Coming {
    WatchSender<bool>& coming;
    ~Coming() { coming.send(false); }
  } coming{coming_};
  coming_.send(true);
  auto opened = windows_.open_capture(place, [this, made] {
    if (const std::uint64_t id = made->id.load(); id != 0) slot_.forget(id);
    if (made->moved.load()) windows_.show_main();
  });
  if (!opened.ok()) {
    return internal(fmt::format("the capture window could not open: {}", opened.error()));
  }
  // Closed again, hidden, unless the moment is kept and the window shown.
  struct Built {
    CaptureWindows& windows;
    bool shown = false;
    ~Built() {
      if (!shown) windows.close_capture();
    }
  } built{windows_};

  // Waits until main is off the screen.
  if (windows_.main_in_front() && windows_.minimise_main()) moved = true;
  const std::int64_t captured_at_ms = desktop_.now_ms();

  const auto started = std::chrono::steady_clock::now();
  auto taken = desktop_.picture(d);
  if (!taken.ok()) return Error{taken.error()};
  auto picture = std::make_shared<const platform::ScreenPicture>(std::move(taken.value().picture));
  log::get("screen")->info(
      "screen: {} by {} of a {:.0f} by {:.0f} screen in {} ms, {} of ours left out", picture->width,
      picture->height, d.width, d.height,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count(),
      taken.value().left_out);

  auto preview = moment_preview(*picture);
  if (!preview.ok()) return Error{preview.error()};
  capture_logger()->info("screen moment: {} by {} taken", picture->width, picture->height);

  const std::uint64_t id = slot_.next_id();
  made->id = id;
  made->moved = moved;
  slot_.store(PendingCapture{ask.session_id, ask.origin, std::move(preview.value()), ask.title,
                             std::move(picture), id, captured_at_ms});
  // The page is given its moment, then the window shows.
  coming_.send(false);
  windows_.reveal_capture();
  built.shown = true;
  return id;
}

void CaptureRoad::close_capture(std::optional<std::uint64_t> id) {
  if (id) {
    slot_.forget(*id);
  } else {
    slot_.clear();
  }
  windows_.close_capture();
}

}  // namespace tessavon::screen
