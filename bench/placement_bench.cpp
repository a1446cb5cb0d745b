// Window "main" dragged: the main thread's time for each move event over a
// drag of 1,000 events (the placement recorded and its save task started),
// with the real one-second quiet before the save, and how many times the
// file is written per drag (one). Beside it, the plain way of a GTK program:
// each move keeps the frame and puts a one-second GLib timeout in the place
// of the last one, whose end writes the frame as JSON; the two drag in
// turns, the first changing from one iteration to the next.

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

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

// The plain debounce: the frame kept and the save's timeout started again
// at each move; the timeout's end writes the file.
class PlainDebounce {
 public:
  explicit PlainDebounce(std::filesystem::path file) : file_(std::move(file)) {}
  ~PlainDebounce() {
    if (timeout_ != 0) g_source_remove(timeout_);
  }
  PlainDebounce(const PlainDebounce&) = delete;
  PlainDebounce& operator=(const PlainDebounce&) = delete;

  void moved(const platform::WindowFrame& frame) {
    frame_ = frame;
    if (timeout_ != 0) g_source_remove(timeout_);
    timeout_ = g_timeout_add(1000, &PlainDebounce::save, this);
  }
  // Runs the main loop until the save has come.
  void settle() {
    while (timeout_ != 0) g_main_context_iteration(nullptr, TRUE);
  }
  int writes() const { return writes_; }

 private:
  static gboolean save(gpointer self) {
    auto* debounce = static_cast<PlainDebounce*>(self);
    const auto& f = debounce->frame_;
    std::ofstream(debounce->file_) << nlohmann::json{
        {"x", f.x},
        {"y", f.y},
        {"width", f.width},
        {"height", f.height},
        {"maximized", f.maximized}}.dump();
    ++debounce->writes_;
    debounce->timeout_ = 0;
    return G_SOURCE_REMOVE;
  }

  std::filesystem::path file_;
  platform::WindowFrame frame_{};
  guint timeout_ = 0;
  int writes_ = 0;
};

platform::WindowFrame drag_frame(int i) {
  return {100.0 + i % 700, 80.0 + i / 10, 1200, 800, false, false, 1};
}

double percentile(std::vector<double>& values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void BM_DragMoveEvent(benchmark::State& state) {
  Runtime rt;
  const auto folder = temp_folder();
  std::vector<double> per_event_us;
  per_event_us.reserve(static_cast<std::size_t>(kDragEvents) * 8);
  std::vector<double> plain_us;
  plain_us.reserve(static_cast<std::size_t>(kDragEvents) * 8);
  PlainDebounce plain(folder / "plain.json");
  std::atomic<int> writes{0};
  int drags = 0;
  const auto plain_drag = [&] {
    for (int i = 0; i < kDragEvents; ++i) {
      const auto frame = drag_frame(i);
      const auto begin = Clock::now();
      plain.moved(frame);
      plain_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    plain.settle();
  };
  for (auto _ : state) {
    if (drags % 2 == 0) plain_drag();
    const auto drag_began = Clock::now();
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
      const auto frame = drag_frame(i);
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
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - drag_began).count());
    if (drags % 2 == 1) plain_drag();
    ++drags;
  }
  state.counters["p50_us"] = percentile(per_event_us, 0.50);
  state.counters["p99_us"] = percentile(per_event_us, 0.99);
  state.counters["max_us"] = per_event_us.back();
  state.counters["writes_per_drag"] = static_cast<double>(writes.load()) / drags;
  state.counters["plain_p50_us"] = percentile(plain_us, 0.50);
  state.counters["plain_p99_us"] = percentile(plain_us, 0.99);
  state.counters["plain_max_us"] = plain_us.back();
  state.counters["plain_writes_per_drag"] = static_cast<double>(plain.writes()) / drags;
  state.counters["p50_ratio"] = state.counters["p50_us"] / state.counters["plain_p50_us"];
  std::filesystem::remove_all(folder);
}
// Each drag waits out the real second of quiet before its one write; the
// iteration's time is the program's drag alone.
BENCHMARK(BM_DragMoveEvent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
