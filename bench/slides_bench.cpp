// The slide watcher's round: the look at a call window 1920 pixels wide
// (the picture of its area and the grid; aim: at most 5 ms of the process's
// CPU time) and the change test on the grid (aim: at most 5 µs). The look
// reads the desktop session's screen: run inside scripts/with-desktop.

#include <unistd.h>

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

void BM_LookAtA1920PixelWindow(benchmark::State& state) {
  if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
    state.SkipWithError("needs the private desktop session: run inside scripts/with-desktop");
    return;
  }
  screen::LookDesktop desktop = screen::desktop_for_look();
  desktop.windows = [] { return std::vector<platform::WindowInfo>{meeting_window()}; };
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    auto look = screen::look_at_call(CallApp::Zoom, std::nullopt, desktop);
    cpu += process_cpu_seconds() - before;
    if (!look) {
      state.SkipWithError("no look at the window");
      return;
    }
    benchmark::DoNotOptimize(look->grid.data());
  }
  // The picture is read on a thread of its own: the process's CPU time
  // counts it, the benchmark's own CPU column does not.
  state.counters["process_cpu_ms"] =
      benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LookAtA1920PixelWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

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
