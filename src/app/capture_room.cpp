#include "app/capture_room.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "platform/main_thread.hpp"
#include "platform/monitors.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> capture_room_logger() {
  return log::get("capture");
}

}  // namespace

CaptureRoom::CaptureRoom(Parts parts)
    : parts_(std::move(parts)), window_(*parts_.host), road_(*this, parts_.desktop) {
  save_.road = &road_;
  save_.token = parts_.token;
  save_.origin = parts_.origin;
  save_.blocking = parts_.blocking;
  save_.api = parts_.api;
}

CaptureRoom::~CaptureRoom() {
  *live_ = false;
}

void CaptureRoom::take(const std::string& session_id, const std::string& origin,
                       const std::optional<std::string>& title) {
  boost::asio::post(*parts_.blocking, [this, ask = screen::MomentAsk{session_id, origin, title}] {
    // The road answers its own failures; whatever else escapes it stops
    // here, since an exception out of the pool's job ends the program.
    try {
      road_.capture_moment(ask);
    } catch (const std::exception& e) {
      capture_room_logger()->error("the screen moment's job failed: {}", e.what());
    } catch (...) {
      capture_room_logger()->error("the screen moment's job failed by an unknown error");
    }
  });
}

bool CaptureRoom::capture_open() {
  const auto open = platform::wait_on_main(parts_.ending, [this] { return window_.exists(); });
  return open.ok() && open.value();
}

void CaptureRoom::bring_capture_forward() {
  (void)platform::wait_on_main(parts_.ending, [this] { window_.bring_forward(); });
}

bool CaptureRoom::main_in_front() {
  const auto front =
      platform::wait_on_main(parts_.ending, [this] { return parts_.main_in_front(); });
  return front.ok() && front.value();
}

// The monitor whose screen holds (x, y), in the X server's pixels.
std::optional<screen::WorkArea> CaptureRoom::work_area_at(int x, int y) {
  for (const auto& m : platform::list_monitors()) {
    const auto& g = m.geometry;
    if (g.x <= x && x < g.x + g.width && g.y <= y && y < g.y + g.height) {
      return screen::WorkArea{
          static_cast<double>(m.work_area.x), static_cast<double>(m.work_area.y),
          static_cast<double>(m.work_area.width), static_cast<double>(m.work_area.height), m.scale};
    }
  }
  return std::nullopt;
}

Status CaptureRoom::open_capture(const screen::CaptureGeometry& place,
                                 std::function<void()> destroyed) {
  auto open = [this, place, destroyed = std::move(destroyed)]() mutable {
    return window_.open(place.x, place.y, place.width, place.height, std::move(destroyed));
  };
  return platform::wait_on_main(parts_.ending, std::move(open));
}

void CaptureRoom::reveal_capture() {
  platform::run_on_main([this, live = live_] {
    if (*live) window_.reveal();
  });
}

void CaptureRoom::close_capture() {
  platform::run_on_main([this, live = live_] {
    if (*live) window_.close();
  });
}

boost::asio::awaitable<void> CaptureRoom::moment_kept() {
  auto coming = road_.coming();
  while (coming.borrow()) {
    // False once the road is gone.
    if (!co_await coming.changed()) break;
  }
}

std::optional<shell::CaptureView> CaptureRoom::capture_view() {
  auto moment = road_.slot().read();
  if (!moment) return std::nullopt;
  shell::CaptureView view;
  view.preview = std::move(moment->preview);
  view.title = std::move(moment->title);
  view.captured_at_ms = moment->captured_at_ms;
  if (moment->picture) {
    view.width = moment->picture->width;
    view.height = moment->picture->height;
  }
  return view;
}

boost::asio::awaitable<Status> CaptureRoom::save_capture(nlohmann::json sel,
                                                         std::optional<std::string> note,
                                                         std::optional<std::string> mark) {
  // Bound first: GCC 12 destroys a temporary inside a co_await expression twice.
  auto saving = screen::save_moment(save_, {std::move(sel), std::move(note), std::move(mark)});
  co_return co_await std::move(saving);
}

}  // namespace tessavon
