// The CPU cost of capturing a second of audio on both sides: the callbacks'
// work alone (conversion, down-mix, resampling, ring pushes and the pump's
// cut), and the whole path through the desktop's sound server, beside two
// `parec | sox` pipelines capturing the same sources over the same seconds.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/engine.hpp"
#include "audio_reference.hpp"
#include "bench_support.hpp"

namespace {

using namespace tessavon::audio;
using tessavon::bench::process_cpu_seconds;

// Takes what the rings hold, as the pump does every 50 ms.
void drain(AudioShared& shared, std::vector<float>& piece) {
  std::uint64_t mic = 0;
  std::uint64_t call = 0;
  tessavon::bench::drain(shared, piece, mic, call);
}

// One second of a 44.1 kHz stereo microphone and 48 kHz stereo computer
// sound, in 10 ms blocks, per iteration.
void BM_CallbacksPerSecondOfAudio(benchmark::State& state) {
  auto shared = std::make_shared<AudioShared>();
  CaptureFeed mic(Side::Microphone, shared, 44'100, 2);
  CaptureFeed call(Side::ComputerSound, shared, 48'000, 2);
  std::vector<float> mic_block(441 * 2), call_block(480 * 2), piece(kRingSamples);
  for (std::size_t i = 0; i < mic_block.size(); ++i) mic_block[i] = std::sin(0.01f * i);
  for (std::size_t i = 0; i < call_block.size(); ++i) call_block[i] = std::sin(0.02f * i);
  for (auto _ : state) {
    for (int b = 0; b < 100; ++b) {
      mic.on_samples(mic_block.data(), mic_block.size());
      call.on_samples(call_block.data(), call_block.size());
      if (b % 5 == 4) drain(*shared, piece);
    }
  }
  state.SetItemsProcessed(state.iterations());  // seconds of audio
}
BENCHMARK(BM_CallbacksPerSecondOfAudio)->Unit(benchmark::kMicrosecond);

// The process's CPU time per second of audio with the engine running on the
// desktop's sound server (run inside scripts/with-desktop), counted once both
// streams deliver at full rate; beside it, over the same seconds, the CPU
// time of the `parec | sox` pipelines and the ratio of the two.
void BM_WholeCapturePathOnTheServer(benchmark::State& state) {
  // Only in the private session: elsewhere this would open the user's own microphone.
  if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
    state.SkipWithError("needs the private desktop session: run inside scripts/with-desktop");
    return;
  }
  tessavon::bench::ParecSoxPipelines reference;
  if (!reference.running()) {
    state.SkipWithError("the parec | sox pipelines did not start (pactl, parec or sox missing?)");
    return;
  }
  auto shared = std::make_shared<AudioShared>();
  auto engine = start_audio_engine(Route{}, shared);
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const double ramp = tessavon::bench::wait_full_rate(*shared);
  if (ramp < 0) {
    close_audio_devices(std::move(*engine));
    state.SkipWithError("the capture streams never delivered at full rate");
    return;
  }
  std::vector<float> piece(kRingSamples);
  double cpu = 0;
  double reference_cpu = 0;
  double audio = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    const double reference_before = reference.cpu_seconds();
    for (int i = 0; i < 20; ++i) {  // one second
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      drain(*shared, piece);
    }
    cpu += process_cpu_seconds() - before;
    reference_cpu += reference.cpu_seconds() - reference_before;
    audio += 1;
  }
  close_audio_devices(std::move(*engine));
  state.counters["cpu_ms_per_audio_s"] = 1000 * cpu / audio;
  state.counters["parec_sox_ms_per_audio_s"] = 1000 * reference_cpu / audio;
  state.counters["ratio_to_parec_sox"] = reference_cpu > 0 ? cpu / reference_cpu : 0;
  state.counters["ramp_s"] = ramp;
}
BENCHMARK(BM_WholeCapturePathOnTheServer)
    ->Iterations(5)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
