// The slide watcher's round: the look at a call window 1920 pixels wide
// (the picture of its area and the grid; aim: at most 5 ms of the process's
// CPU time) and the change test on the grid (aim: at most 5 µs). The look
// reads the desktop session's screen: run inside scripts/with-desktop.
// Beside the look, the least any program does to see the same area: one
// plain X GetImage of it, in turns with the look.

#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "screen/call_look.hpp"
#include "screen/slides.hpp"

namespace {

using namespace tessavon;
using tessavon::bench::process_cpu_seconds;

// A Zoom meeting window of 1920 x 1000 at the top of the screen, as the
// window list would give it (the list itself is not timed here).
platform::WindowInfo meeting_window() {
  platform::WindowInfo w;
  w.y = 40;
  w.width = 1920;
  w.height = 1000;
  w.owner_name = "zoom";
  w.title = "Zoom Meeting";
  w.number = 42;
  w.owner_pid = static_cast<std::int32_t>(getpid()) + 1;
  return w;
}

// The plain read of the window's area: a GetImage of the root window on a
// connection of its own.
class PlainGetImage {
 public:
  PlainGetImage() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) == 0) {
      root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
  }
  ~PlainGetImage() { xcb_disconnect(conn_); }
  PlainGetImage(const PlainGetImage&) = delete;
  PlainGetImage& operator=(const PlainGetImage&) = delete;

  // The bytes of the area's pixels; 0 when the server gave none.
  std::size_t read(const platform::WindowInfo& w) {
    if (root_ == 0) return 0;
    auto* reply = xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(w.x),
                      static_cast<std::int16_t>(w.y), static_cast<std::uint16_t>(w.width),
                      static_cast<std::uint16_t>(w.height), ~0u),
        nullptr);
    if (reply == nullptr) return 0;
    const std::size_t bytes = static_cast<std::size_t>(xcb_get_image_data_length(reply));
    benchmark::DoNotOptimize(xcb_get_image_data(reply));
    std::free(reply);
    return bytes;
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
};

void BM_LookAtA1920PixelWindow(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
    state.SkipWithError("needs the private desktop session: run inside scripts/with-desktop");
    return;
  }
  screen::LookDesktop desktop = screen::desktop_for_look();
  desktop.windows = [] { return std::vector<platform::WindowInfo>{meeting_window()}; };
  PlainGetImage plain;
  double cpu = 0;
  double plain_cpu = 0;
  double plain_wall = 0;
  bool plain_first = true;
  for (auto _ : state) {
    const auto plain_read = [&] {
      const auto begun = Clock::now();
      const double before = process_cpu_seconds();
      const bool read = plain.read(meeting_window()) > 0;
      plain_cpu += process_cpu_seconds() - before;
      plain_wall += std::chrono::duration<double>(Clock::now() - begun).count();
      return read;
    };
    if (plain_first && !plain_read()) {
      state.SkipWithError("the plain GetImage read nothing");
      return;
    }
    const auto begun = Clock::now();
    const double before = process_cpu_seconds();
    auto look = screen::look_at_call(CallApp::Zoom, std::nullopt, desktop);
    cpu += process_cpu_seconds() - before;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    if (!look) {
      state.SkipWithError("no look at the window");
      return;
    }
    benchmark::DoNotOptimize(look->grid.data());
    if (!plain_first && !plain_read()) {
      state.SkipWithError("the plain GetImage read nothing");
      return;
    }
    plain_first = !plain_first;
  }
  // The picture is read on a thread of its own: the process's CPU time
  // counts it, the benchmark's own CPU column does not.
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["process_cpu_ms"] = benchmark::Counter(cpu * 1e3 / rounds);
  state.counters["get_image_cpu_ms"] = plain_cpu * 1e3 / rounds;
  state.counters["get_image_ms"] = plain_wall * 1e3 / rounds;
  state.counters["cpu_ratio_to_get_image"] = plain_cpu > 0 ? cpu / plain_cpu : 0;
}
// The iteration's time is the look's alone.
BENCHMARK(BM_LookAtA1920PixelWindow)->Unit(benchmark::kMillisecond)->UseManualTime();

// The grid alone, over a 1920 x 1000 cut.
void BM_GridOfA1920PixelCut(benchmark::State& state) {
  platform::ScreenPicture p;
  p.width = 1920;
  p.height = 1000;
  p.pixels.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  std::mt19937 random(3);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(random());
  for (auto _ : state) {
    auto grid = screen::call_grid(p);
    benchmark::DoNotOptimize(grid.data());
  }
}
BENCHMARK(BM_GridOfA1920PixelCut)->Unit(benchmark::kMillisecond);

// The change test of one round: a slide that stays, with a little noise in
// a few cells, every 2 s.
void BM_ChangeTestOfARound(benchmark::State& state) {
  std::mt19937 random(5);
  std::vector<screen::Grid> grids(64, screen::Grid(screen::kGridCells));
  for (auto& g : grids) {
    for (std::size_t i = 0; i < g.size(); ++i) {
      g[i] = static_cast<std::uint8_t>((i * 37) % 200 + 20 + random() % 8);
    }
  }
  screen::SlideDecider decider;
  std::int64_t now = 1'772'357'400'000;
  std::size_t round = 0;
  for (auto _ : state) {
    auto kind = decider.decide(grids[round++ % grids.size()], now, false);
    if (kind) decider.offer_made(grids[round % grids.size()], now);
    now += 2'000;
    benchmark::DoNotOptimize(kind);
  }
}
BENCHMARK(BM_ChangeTestOfARound)->Unit(benchmark::kMicrosecond);

}  // namespace
