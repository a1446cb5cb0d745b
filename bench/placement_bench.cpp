// Window "main" dragged: the main thread's time for each move event over a
// drag of 1,000 events (the placement recorded and its save task started),
// with the real one-second quiet before the save, and how many times the
// file is written per drag (one).

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "shell/window_place.hpp"
#include "state/placement.hpp"

namespace {

using namespace tessavon;
using Clock = std::chrono::steady_clock;

constexpr int kDragEvents = 1000;

std::filesystem::path temp_folder() {
  std::string name = (std::filesystem::temp_directory_path() / "placement-bench-XXXXXX").string();
  return mkdtemp(name.data());
}

void BM_DragMoveEvent(benchmark::State& state) {
  Runtime rt;
  const auto folder = temp_folder();
  std::vector<double> per_event_us;
  per_event_us.reserve(static_cast<std::size_t>(kDragEvents) * 8);
  std::atomic<int> writes{0};
  int drags = 0;
  for (auto _ : state) {
    PlacementFile file(folder / "window.json", std::nullopt);
    shell::WindowPlacement::Parts parts;
    parts.file = &file;
    parts.executor = rt.executor();
    parts.blocking = &rt.blocking();
    parts.write = [&](PlacementFile& f) {
      ++writes;
      write_placement(f);
    };
    shell::WindowPlacement placement(std::move(parts));
    for (int i = 0; i < kDragEvents; ++i) {
      const platform::WindowFrame frame{100.0 + i % 700, 80.0 + i / 10, 1200, 800, false, false, 1};
      const auto begin = Clock::now();
      placement.moved(frame);
      per_event_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::promise<void> settled;
    boost::asio::co_spawn(
        rt.executor(),
        [&]() -> boost::asio::awaitable<void> {
          co_await placement.settled();
          settled.set_value();
        },
        boost::asio::detached);
    settled.get_future().wait();
    ++drags;
  }
  std::sort(per_event_us.begin(), per_event_us.end());
  const auto at = [&](double q) {
    return per_event_us[static_cast<std::size_t>(q * (per_event_us.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = per_event_us.back();
  state.counters["writes_per_drag"] = static_cast<double>(writes.load()) / drags;
  std::filesystem::remove_all(folder);
}
// Each drag waits out the real second of quiet before its one write.
BENCHMARK(BM_DragMoveEvent)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
