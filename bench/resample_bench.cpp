// Resampling to 16 kHz: throughput, and how much of a tone above the new
// Nyquist frequency folds back into the result (the linear method has no
// filter before decimation).

#include <cmath>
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

// The level (dB relative to the input) of a 10 kHz tone after conversion to
// 16 kHz, where it can only appear folded back (at 6 kHz from 48 kHz).
// 0 dB means no rejection at all.
void BM_AliasingOfTenKilohertz(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  auto source = sine(10'000, rate, rate);  // one second
  double level_db = 0;
  for (auto _ : state) {
    LinearResampler r{.from_rate = rate, .to_rate = 16'000};
    std::vector<float> out;
    for (std::size_t at = 0; at < source.size(); at += rate / 100) {
      resample_linear(r, std::span<const float>(source).subspan(at, rate / 100), out);
    }
    double energy = 0;
    for (float x : out) energy += double{x} * x;
    double rms = std::sqrt(energy / static_cast<double>(out.size()));
    level_db = 20 * std::log10(rms / (1 / std::sqrt(2.0)));
    benchmark::DoNotOptimize(level_db);
  }
  state.counters["alias_db_linear"] = std::round(level_db * 100) / 100 + 0.0;
}
BENCHMARK(BM_AliasingOfTenKilohertz)->Arg(48'000)->Arg(44'100)->Iterations(1);

}  // namespace
