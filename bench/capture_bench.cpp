// The CPU cost of capturing a second of audio on both sides: the callbacks'
// work alone (conversion, down-mix, resampling, ring pushes and the pump's
// cut), and the whole path through the desktop's sound server.

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/engine.hpp"

namespace {

using namespace tessavon::audio;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes what the rings hold, as the pump does every 50 ms.
void drain(AudioShared& shared, std::vector<float>& piece) {
  std::lock_guard guard(shared.lock);
  shared.mic.take_front(piece);
  shared.meeting.take_front(piece);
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
// desktop's sound server (run inside scripts/with-desktop).
void BM_WholeCapturePathOnTheServer(benchmark::State& state) {
  // Only in the private session: elsewhere this would open the user's own microphone.
  if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
    state.SkipWithError("needs the private desktop session: run inside scripts/with-desktop");
    return;
  }
  auto shared = std::make_shared<AudioShared>();
  auto engine = start_audio_engine(Route{}, shared);
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  std::vector<float> piece(kRingSamples);
  double cpu = 0;
  double audio = 0;
  for (auto _ : state) {
    double before = process_cpu_seconds();
    for (int i = 0; i < 20; ++i) {  // one second
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      drain(*shared, piece);
    }
    cpu += process_cpu_seconds() - before;
    audio += 1;
  }
  close_audio_devices(std::move(*engine));
  state.counters["cpu_ms_per_audio_s"] = 1000 * cpu / audio;
}
BENCHMARK(BM_WholeCapturePathOnTheServer)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
