// Resampling to 16 kHz: throughput, and how much of a tone above the new
// Nyquist frequency folds back into the result (the linear method has no
// filter before decimation). The reference is libsamplerate, the library a
// program without our resampler would call: its linear converter (the same
// method) and its fastest band-limited one (what a filter costs and gains).

#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/rings.hpp"

namespace {

using tessavon::audio::LinearResampler;
using tessavon::audio::resample_linear;

std::vector<float> sine(double hz, std::uint64_t rate, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// Source samples per second, in 10 ms blocks.
void BM_ResampleThroughput(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  const std::size_t block = rate / 100;
  auto source = sine(440, rate, block * 100);
  std::vector<float> out;
  out.reserve(2'048);
  LinearResampler r{.from_rate = rate, .to_rate = 16'000};
  std::size_t at = 0;
  for (auto _ : state) {
    out.clear();
    resample_linear(r, std::span<const float>(source).subspan(at, block), out);
    benchmark::DoNotOptimize(out.data());
    at = (at + block) % source.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}
BENCHMARK(BM_ResampleThroughput)->Arg(48'000)->Arg(44'100)->Arg(96'000)->Arg(8'000);

// libsamplerate's converter `type` from `rate` to 16 kHz, fed like ours.
class Libsamplerate {
 public:
  Libsamplerate(int type, std::uint64_t rate)
      : ratio_(16'000.0 / static_cast<double>(rate)), state_(src_new(type, 1, &error_)) {}
  ~Libsamplerate() {
    if (state_ != nullptr) src_delete(state_);
  }
  Libsamplerate(const Libsamplerate&) = delete;
  Libsamplerate& operator=(const Libsamplerate&) = delete;

  bool ready() const { return state_ != nullptr; }

  // Appends the resampled `source` to `out`.
  void resample(std::span<const float> source, std::vector<float>& out) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(static_cast<double>(source.size()) * ratio_) + 16);
    SRC_DATA data{};
    data.data_in = source.data();
    data.input_frames = static_cast<long>(source.size());
    data.data_out = out.data() + at;
    data.output_frames = static_cast<long>(out.size() - at);
    data.src_ratio = ratio_;
    src_process(state_, &data);
    out.resize(at + static_cast<std::size_t>(data.output_frames_gen));
  }

 private:
  double ratio_;
  int error_ = 0;
  SRC_STATE* state_;
};

// Ours beside libsamplerate's linear and fastest band-limited converters
// on the same second of a tone in 10 ms blocks: each iteration converts the
// second with all three, in an order that turns each iteration, so that a
// change of the machine's load lands on all of them. Microseconds per second
// of audio, and the ratios of ours to each.
void BM_ResampleBesideLibsamplerate(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  const std::size_t block = rate / 100;
  const auto source = sine(440, rate, block * 100);
  LinearResampler ours{.from_rate = rate, .to_rate = 16'000};
  Libsamplerate linear(SRC_LINEAR, rate);
  Libsamplerate sinc(SRC_SINC_FASTEST, rate);
  if (!linear.ready() || !sinc.ready()) {
    state.SkipWithError("libsamplerate made no converter");
    return;
  }
  std::vector<float> out;
  out.reserve(2'048);
  const auto second = [&](const auto& convert) {
    const auto start = Clock::now();
    for (std::size_t at = 0; at < source.size(); at += block) {
      out.clear();
      convert(std::span<const float>(source).subspan(at, block));
      benchmark::DoNotOptimize(out.data());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  const std::function<double()> sides[3] = {
      [&] { return second([&](std::span<const float> b) { resample_linear(ours, b, out); }); },
      [&] { return second([&](std::span<const float> b) { linear.resample(b, out); }); },
      [&] { return second([&](std::span<const float> b) { sinc.resample(b, out); }); }};
  double took[3] = {0, 0, 0};
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t side = (first + i) % 3;
      took[side] += sides[side]();
    }
    first = (first + 1) % 3;
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["ours_us_per_audio_s"] = took[0] / rounds / 1e3;
  state.counters["src_linear_us_per_audio_s"] = took[1] / rounds / 1e3;
  state.counters["src_sinc_fastest_us_per_audio_s"] = took[2] / rounds / 1e3;
  state.counters["ratio_to_src_linear"] = took[0] / took[1];
  state.counters["ratio_to_src_sinc_fastest"] = took[0] / took[2];
}
BENCHMARK(BM_ResampleBesideLibsamplerate)
    ->Arg(48'000)
    ->Arg(44'100)
    ->Arg(96'000)
    ->Arg(8'000)
    ->Unit(benchmark::kMillisecond);

// The level (dB) of the 16 kHz signal `out` relative to a full-scale tone.
double level_db(const std::vector<float>& out) {
  double energy = 0;
  for (float x : out) energy += double{x} * x;
  const double rms = std::sqrt(energy / static_cast<double>(out.size()));
  return 20 * std::log10(rms / (1 / std::sqrt(2.0)));
}

// The level (dB relative to the input) of a 10 kHz tone after conversion to
// 16 kHz, where it can only appear folded back (at 6 kHz from 48 kHz).
// 0 dB means no rejection at all. Beside it, libsamplerate's linear and
// fastest band-limited converters on the same tone in the same blocks.
void BM_AliasingOfTenKilohertz(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  auto source = sine(10'000, rate, rate);  // one second
  double level = 0;
  for (auto _ : state) {
    LinearResampler r{.from_rate = rate, .to_rate = 16'000};
    std::vector<float> out;
    for (std::size_t at = 0; at < source.size(); at += rate / 100) {
      resample_linear(r, std::span<const float>(source).subspan(at, rate / 100), out);
    }
    level = level_db(out);
    benchmark::DoNotOptimize(level);
  }
  state.counters["alias_db_linear"] = std::round(level * 100) / 100 + 0.0;
  for (const auto& [type, name] : {std::pair{SRC_LINEAR, "alias_db_src_linear"},
                                   std::pair{SRC_SINC_FASTEST, "alias_db_src_sinc_fastest"}}) {
    Libsamplerate reference(type, rate);
    std::vector<float> out;
    for (std::size_t at = 0; at < source.size(); at += rate / 100) {
      reference.resample(std::span<const float>(source).subspan(at, rate / 100), out);
    }
    state.counters[name] = std::round(level_db(out) * 100) / 100 + 0.0;
  }
}
BENCHMARK(BM_AliasingOfTenKilohertz)->Arg(48'000)->Arg(44'100)->Iterations(1);

}  // namespace
