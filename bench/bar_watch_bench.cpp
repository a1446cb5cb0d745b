// The floating bar on the desktop, as the program runs it: its window, its
// page and its 100 ms pointer watch on the main thread.
// - BM_BarMainThreadAtRest / BM_BarMainThreadPointerOn: the main thread's CPU
//   time per minute while the bar stands at rest with the pointer far away,
//   and while the pointer rests on it (open, its page told each second),
//   beside the same main loop with no bar; counters in ms per minute and in
//   % of one core (the goal at rest: under 0.5 %).
// - BM_BarPointerEnterToOpen: from the pointer's arrival on the square to the
//   window standing 582 points wide (the page's 110 ms wait included), p50
//   and p95 in ms over 20 arrivals.
// - BM_MainLoopEmptyTimerEvery100Ms: for reference, the same main loop's
//   time with a timer that does nothing every 100 ms (the watch's wake-ups
//   alone), beside no timer.
// The pointer is moved through XTest. Run inside scripts/with-desktop.

#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "page_support.hpp"
#include "platform/web_view.hpp"
#include "recorder_api/snapshot.hpp"
#include "shell/commands/bar_commands.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/bar_window.hpp"

namespace {

using namespace tessavon;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSpan{10000};
constexpr int kArrivals = 20;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The pointer to (x, y) on the root in the X server's pixels, as the user's
// hand would move it (XTest), once the server has done so.
void pointer_to(int x, int y) {
  static xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Runs the main loop for `span`; the main thread's CPU seconds meanwhile.
double main_loop_for(std::chrono::milliseconds span) {
  const double start = thread_cpu_seconds();
  bool over = false;
  g_timeout_add(
      static_cast<guint>(span.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  while (!over) g_main_context_iteration(nullptr, TRUE);
  return thread_cpu_seconds() - start;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

struct Bench {
  Runtime runtime{1, 1};
  std::optional<context::AppContext> app;
  shell::CommandBodies commands{runtime.executor()};
  std::unique_ptr<shell::PageShell> pages;
  StatusBlock status{initial_snapshot("http://127.0.0.1:9")};
  BarDismissal dismissal;
  std::unique_ptr<shell::BarWindow> bar;
  // The centre of the square at rest, in the X server's pixels.
  int centre_x = 0, centre_y = 0;
  double scale = 1;

  Bench() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    gtk_init_check(nullptr, nullptr);
    app.emplace(std::move(context::build_app_context("http://127.0.0.1:9").value()));
    pages = std::make_unique<shell::PageShell>(platform::page_host(), *app, commands);
    pages->start();
    status.change([](RecorderSnapshot& b) {
      b.phase = RecorderPhase::Recording;
      b.session_id = "s1";
    });
  }

  // The bar opened and its page loaded; false when it did not come.
  bool open_bar() {
    pointer_to(10, 10);
    shell::BarWindow::Parts parts;
    parts.host = &platform::page_host();
    parts.status = &status;
    parts.dismissal = &dismissal;
    parts.main_in_front = [] { return false; };
    parts.executor = runtime.executor();
    bar = std::make_unique<shell::BarWindow>(std::move(parts));
    shell::add_bar_commands(commands, {bar.get(), nullptr, nullptr});
    if (!bar->open_now()) return false;
    auto& host = platform::page_host();
    auto* page = host.find_view(shell::kBarWindow, shell::kBarView);
    if (page == nullptr) return false;
    const std::string loaded = "[\"" + shell::page_url("/bar.html") + "\",\"complete\"]";
    if (!bench::spin_until([&] {
          return host.window_visible(shell::kBarWindow) &&
                 bench::js(page, "return [location.href, document.readyState]") == loaded;
        })) {
      return false;
    }
    const auto at = host.window_position(shell::kBarWindow);
    if (!at) return false;
    scale = at->scale;
    centre_x = static_cast<int>((at->x + shell::kBarSize / 2) * scale);
    centre_y = static_cast<int>((at->y + shell::kBarSize / 2) * scale);
    return true;
  }

  void close_bar() {
    shell::add_bar_commands(commands, {});
    bar.reset();
    (void)main_loop_for(std::chrono::milliseconds(300));
  }

  int width() {
    const auto size = platform::page_host().window_size(shell::kBarWindow);
    return size ? size->first : 0;
  }
};

Bench& bench_world() {
  static Bench* b = new Bench();  // lives as long as WebKit
  return *b;
}

void per_minute(benchmark::State& state, double cpu_seconds, double baseline_seconds) {
  const double minutes = std::chrono::duration<double>(kSpan).count() / 60.0;
  state.counters["main_ms_per_min"] = cpu_seconds * 1000.0 / minutes;
  state.counters["core_pct"] = cpu_seconds / (minutes * 60.0) * 100.0;
  state.counters["over_no_bar_ms_per_min"] = (cpu_seconds - baseline_seconds) * 1000.0 / minutes;
  state.counters["over_no_bar_core_pct"] =
      (cpu_seconds - baseline_seconds) / (minutes * 60.0) * 100.0;
}

// The main thread's time with the bar open for a span (the pointer on it
// or far away), beside the same span with no bar.
void main_thread_time(benchmark::State& state, bool pointer_on) {
  Bench& b = bench_world();
  for (auto _ : state) {
    pointer_to(10, 10);
    const double baseline = main_loop_for(kSpan);
    if (!b.open_bar()) {
      state.SkipWithError("the bar did not open");
      return;
    }
    if (pointer_on) {
      pointer_to(b.centre_x, b.centre_y);
      if (!bench::spin_until([&] { return b.width() == shell::kBarOpenWidth; })) {
        state.SkipWithError("the bar did not open under the pointer");
        return;
      }
    }
    (void)main_loop_for(std::chrono::seconds(1));  // its first paints or its opening
    const double spent = main_loop_for(kSpan);
    pointer_to(10, 10);
    b.close_bar();
    per_minute(state, spent, baseline);
  }
}

void BM_BarMainThreadAtRest(benchmark::State& state) {
  main_thread_time(state, false);
}

void BM_BarMainThreadPointerOn(benchmark::State& state) {
  main_thread_time(state, true);
}

// For reference: what a main-loop timer that does nothing every 100 ms
// costs the same main loop (its wake-ups alone), beside no timer.
void BM_MainLoopEmptyTimerEvery100Ms(benchmark::State& state) {
  (void)bench_world();
  for (auto _ : state) {
    const double baseline = main_loop_for(kSpan);
    const guint timer = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const double spent = main_loop_for(kSpan);
    g_source_remove(timer);
    per_minute(state, spent, baseline);
  }
}

void BM_BarPointerEnterToOpen(benchmark::State& state) {
  Bench& b = bench_world();
  for (auto _ : state) {
    if (!b.open_bar()) {
      state.SkipWithError("the bar did not open");
      return;
    }
    std::vector<double> took;
    for (int i = 0; i < kArrivals; ++i) {
      pointer_to(10, 10);
      if (!bench::spin_until([&] { return b.width() == shell::kBarSize; })) break;
      (void)main_loop_for(std::chrono::milliseconds(200));
      pointer_to(b.centre_x, b.centre_y);
      const auto start = Clock::now();
      if (!bench::spin_until([&] { return b.width() == shell::kBarOpenWidth; })) break;
      took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    pointer_to(10, 10);
    b.close_bar();
    if (took.size() != static_cast<std::size_t>(kArrivals)) {
      state.SkipWithError("the bar did not open under the pointer every time");
      return;
    }
    state.counters["p50_ms"] = percentile(took, 0.50);
    state.counters["p95_ms"] = percentile(took, 0.95);
    state.counters["max_ms"] = percentile(took, 1.0);
  }
}

BENCHMARK(BM_BarMainThreadAtRest)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarMainThreadPointerOn)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarPointerEnterToOpen)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainLoopEmptyTimerEvery100Ms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
