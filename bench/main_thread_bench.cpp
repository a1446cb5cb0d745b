// The awaited main-thread hop's round trip on an idle main loop: a task of
// the run time awaits `on_main` with a job that only answers, beside a bare
// `g_idle_add` round trip from a plain thread that waits on an atomic. The
// two are measured in alternating batches, so both meet the same load; p50
// and p99 of each in microseconds, and their ratios (hop / bare; the goal is
// at most 1.5). Needs no display: the main loop is GLib's.

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "platform/main_thread.hpp"

namespace {

using namespace tessavon;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// GLib's default main loop, run by a thread of its own.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
  }
  ~MainLoop() {
    g_idle_add(
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

double bare_idle_round_trip() {
  std::atomic<int> done{0};
  const auto start = Clock::now();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* flag = static_cast<std::atomic<int>*>(data);
        flag->store(1);
        flag->notify_one();
        return G_SOURCE_REMOVE;
      },
      &done);
  done.wait(0);
  return micros(Clock::now() - start);
}

asio::awaitable<void> hops(int count, std::vector<double>& out) {
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto answer = co_await platform::on_main(std::chrono::seconds(5), [] { return 1; });
    out.push_back(micros(Clock::now() - start));
    if (!answer) co_return;
  }
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

void BM_MainThreadHop(benchmark::State& state) {
  constexpr int kBatches = 20;
  constexpr int kBatch = 500;
  MainLoop loop;
  Runtime runtime(2, 1);
  std::vector<double> bare;
  std::vector<double> hop;
  for (auto _ : state) {
    bare.clear();
    hop.clear();
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kBatch; ++i) bare.push_back(bare_idle_round_trip());
      std::promise<void> done;
      asio::co_spawn(runtime.executor(), hops(kBatch, hop),
                     [&done](std::exception_ptr) { done.set_value(); });
      done.get_future().wait();
    }
  }
  const double bare50 = percentile(bare, 0.50);
  const double bare99 = percentile(bare, 0.99);
  const double hop50 = percentile(hop, 0.50);
  const double hop99 = percentile(hop, 0.99);
  state.counters["bare_p50_us"] = bare50;
  state.counters["bare_p99_us"] = bare99;
  state.counters["hop_p50_us"] = hop50;
  state.counters["hop_p99_us"] = hop99;
  state.counters["ratio_p50"] = bare50 > 0 ? hop50 / bare50 : 0;
  state.counters["ratio_p99"] = bare99 > 0 ? hop99 / bare99 : 0;
}
BENCHMARK(BM_MainThreadHop)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
