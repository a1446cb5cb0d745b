#pragma once
// The audio engine of one recording: it captures the microphone and the
// computer's own sound (the other participants), turns both into 16 kHz mono
// and pushes them into the recording's rings: the microphone into `mic`, the
// computer's sound into `meeting`.
//
// The engine owns the thread "tessavon-audio", which opens both streams,
// reports the outcome once and then waits until it is told to stop; the
// samples arrive on the sound server's thread. A stream that fails while
// recording leaves its first error in the engine's error slot for the
// recorder, which decides what follows.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/rings.hpp"
#include "audio/route.hpp"
#include "base/result.hpp"
#include "platform/audio_server.hpp"

namespace tessavon::audio {

// The start's sentence when there is no sound server to record from (none
// runs, or it went away); the log line before it gives the system's reason.
inline constexpr const char* kNoSoundServer =
    "The sound server is not running, so nothing can be recorded.";

// How long the engine waits for the devices.
struct EngineTimings {
  std::chrono::milliseconds start{15'000};  // for the thread's report at start
  std::chrono::milliseconds close{3'000};   // for the thread's end at close
};

namespace detail {
struct EngineCore;
}

// The handle of a started engine, owned by the recorder. Dropping it without
// closing tells the thread to stop and lets it end by itself.
class AudioEngine {
 public:
  AudioEngine(AudioEngine&&) noexcept;
  AudioEngine& operator=(AudioEngine&&) noexcept;
  ~AudioEngine();

  // What was opened: `input` = the microphone's name (none when unreadable).
  const Route& route() const { return route_; }
  // A copy of the error slot: the first stream error since the start.
  std::optional<std::string> error() const;

 private:
  friend Result<AudioEngine> start_audio_engine(const Route&, std::shared_ptr<AudioShared>,
                                                std::shared_ptr<platform::AudioServer>,
                                                EngineTimings);
  friend void close_audio_devices(AudioEngine);
  AudioEngine(std::shared_ptr<detail::EngineCore> core, std::thread thread, Route route,
              EngineTimings timings);
  void release();

  std::shared_ptr<detail::EngineCore> core_;
  std::thread thread_;
  Route route_;
  EngineTimings timings_;
};

// Starts the capture of `route` into `shared` on the desktop's sound server.
// Blocks for up to 15 s: callers run it on the blocking pool.
Result<AudioEngine> start_audio_engine(const Route& route, std::shared_ptr<AudioShared> shared);
Result<AudioEngine> start_audio_engine(const Route& route, std::shared_ptr<AudioShared> shared,
                                       std::shared_ptr<platform::AudioServer> server,
                                       EngineTimings timings = {});

// Stops the engine and waits up to 3 s for its thread; a thread that has not
// ended by then is left to end by itself. Callers run it on the blocking pool.
void close_audio_devices(AudioEngine engine);

// ---- the capture callbacks' pure parts ---------------------------------------

// One sample as a 32-bit float.
inline float to_float_sample(float x) {
  return x;
}
inline float to_float_sample(std::int16_t x) {
  return static_cast<float>(x) / 32768.0f;
}
inline float to_float_sample(std::uint16_t x) {
  return (static_cast<float>(x) - 32768.0f) / 32768.0f;
}
inline float to_float_sample(std::int32_t x) {
  return static_cast<float>(x) * (1.0f / 2147483648.0f);
}

// Appends one sample per whole frame of `channels` interleaved samples (their
// sum times 1/channels); a partial frame at the end is dropped. One channel
// (or none) is copied as it is.
void downmix_mono(std::span<const float> interleaved, std::uint16_t channels,
                  std::vector<float>& out);

// Which ring a capture stream fills.
enum class Side { Microphone, ComputerSound };

// The state of one capture stream's data callback: the conversion, down-mix
// and resampling to 16 kHz of each block, pushed into its ring (zeros while
// the side is silenced). Its buffers are sized once; a block larger than they
// hold is handled in pieces, so the callback never allocates.
class CaptureFeed final : public platform::CaptureSink {
 public:
  static constexpr std::size_t kInterleavedCapacity = 8'192;
  static constexpr std::size_t kMonoCapacity = 4'096;
  static constexpr std::size_t kResampledCapacity = 2'048;

  // `rate` 0 passes the samples through unchanged. `core` (may be null) hears
  // about a stream failure.
  CaptureFeed(Side side, std::shared_ptr<AudioShared> shared, std::uint32_t rate,
              std::uint16_t channels, detail::EngineCore* core = nullptr);

  // One block of interleaved samples in any of the formats the engine reads.
  template <class Sample>
  void on_input_samples(std::span<const Sample> block);

  void on_samples(const float* interleaved, std::size_t count) override {
    on_input_samples(std::span<const float>(interleaved, count));
  }
  void on_failure() override;

  // The buffers' capacities, for the tests that check nothing grew.
  std::size_t capacity_sum() const {
    return interleaved_.capacity() + mono_.capacity() + resampled_.capacity();
  }

 private:
  void process();  // converts what the interleaved buffer holds and pushes it

  Side side_;
  std::shared_ptr<AudioShared> shared_;
  std::uint16_t channels_;
  std::size_t piece_frames_;  // the most frames one pass takes without growing a buffer
  LinearResampler resampler_;
  std::vector<float> interleaved_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  detail::EngineCore* core_;
};

template <class Sample>
void CaptureFeed::on_input_samples(std::span<const Sample> block) {
  const std::size_t width = channels_ > 1 ? channels_ : 1;
  const std::size_t frames = block.size() / width;
  for (std::size_t first = 0; first < frames; first += piece_frames_) {
    std::size_t n = std::min(piece_frames_, frames - first);
    interleaved_.clear();
    for (std::size_t i = first * width; i < (first + n) * width; ++i) {
      interleaved_.push_back(to_float_sample(block[i]));
    }
    process();
  }
}

}  // namespace tessavon::audio
