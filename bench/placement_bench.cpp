// Window "main" dragged: the main thread's time for each move event over a
// drag of 1,000 events (the placement recorded and its save timer kept
// going), with the real one-second quiet before the save, and how many times
// the file is written per drag (one); and the whole process's CPU time and
// context switches per move, every thread counted (the run time's, which
// waits out the quiet and starts the write, and the blocking pool's, which
// writes), from the drag's first move until its save has ended. Beside it,
// the plain way of a GTK program: each move keeps the frame and puts a
// one-second GLib timeout in the place of the last one, whose end writes the
// frame as JSON, counted the same way; the two drag in turns, the first
// changing from one iteration to the next. The run time is the program's
// (one worker thread).

#include <glib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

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

// The whole process's CPU time (every thread) and context switches so far.
struct Spent {
  double cpu_us = 0;
  long switches = 0;
  static Spent now() {
    timespec cpu{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {static_cast<double>(cpu.tv_sec) * 1e6 + static_cast<double>(cpu.tv_nsec) / 1e3,
            usage.ru_nvcsw + usage.ru_nivcsw};
  }
  Spent operator-(const Spent& before) const {
    return {cpu_us - before.cpu_us, switches - before.switches};
  }
  Spent& operator+=(const Spent& more) {
    cpu_us += more.cpu_us;
    switches += more.switches;
    return *this;
  }
};

double percentile(std::vector<double>& values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void BM_DragMoveEvent(benchmark::State& state) {
  Runtime rt(1);
  const auto folder = temp_folder();
  std::vector<double> per_event_us;
  per_event_us.reserve(static_cast<std::size_t>(kDragEvents) * 8);
  std::vector<double> plain_us;
  plain_us.reserve(static_cast<std::size_t>(kDragEvents) * 8);
  PlainDebounce plain(folder / "plain.json");
  std::atomic<int> writes{0};
  int drags = 0;
  Spent spent;
  Spent plain_spent;
  const auto plain_drag = [&] {
    const Spent before = Spent::now();
    for (int i = 0; i < kDragEvents; ++i) {
      const auto frame = drag_frame(i);
      const auto begin = Clock::now();
      plain.moved(frame);
      plain_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    plain.settle();
    plain_spent += Spent::now() - before;
  };
  for (auto _ : state) {
    if (drags % 2 == 0) plain_drag();
    const auto drag_began = Clock::now();
    const Spent before = Spent::now();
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
    spent += Spent::now() - before;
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
  state.counters["p99_ratio"] = state.counters["p99_us"] / state.counters["plain_p99_us"];
  const double moves = static_cast<double>(drags) * kDragEvents;
  state.counters["cpu_us_per_move"] = spent.cpu_us / moves;
  state.counters["plain_cpu_us_per_move"] = plain_spent.cpu_us / moves;
  state.counters["cpu_ratio"] = plain_spent.cpu_us > 0 ? spent.cpu_us / plain_spent.cpu_us : 0;
  state.counters["switches_per_move"] = static_cast<double>(spent.switches) / moves;
  state.counters["plain_switches_per_move"] = static_cast<double>(plain_spent.switches) / moves;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
  std::filesystem::remove_all(folder);
}
// Each drag waits out the real second of quiet before its one write; the
// iteration's time is the program's drag alone.
BENCHMARK(BM_DragMoveEvent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
