#pragma once
// The audio a recording shares between its capture and its readers: two
// rings of 16 kHz mono samples (the microphone and the computer's sound) with
// their levels and losses, the flags that silence them, and the linear
// resampler that brings every source to 16,000 Hz.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tessavon::audio {

// The rate of everything in the rings.
inline constexpr std::uint32_t kRingRate = 16'000;
// A ring holds at most 16 seconds. When the whole program has stood still
// (stopped, swapped out, a frozen desktop), the sound server hands over what
// it kept meanwhile at once, faster than the pump's passes take it: up to
// its own limit, some 11 s of a 48 kHz stereo source. The rings keep all of
// it until the pump has cut it into frames, so a stall of 10 s loses nothing.
inline constexpr std::size_t kRingSamples = 16 * kRingRate;

// The newest samples of one side, oldest first, in a fixed block allocated
// once, so that pushing from an audio callback never allocates.
class SampleRing {
 public:
  SampleRing();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The sample `i` places from the oldest one.
  float operator[](std::size_t i) const { return buf_[(head_ + i) % kRingSamples]; }

  // Moves the oldest min(out.size(), size()) samples into the front of `out`
  // and returns how many were moved. Leaves `peak` and `trimmed` alone.
  std::size_t take_front(std::span<float> out);

  // Samples dropped from the front because the ring was full; never reset.
  std::uint64_t trimmed = 0;
  // Zeros put in this side's place when a frame was cut while it held fewer
  // samples than the frame needs; never reset.
  std::uint64_t padded = 0;
  // Every sample (and zero) appended so far, kept or trimmed; never reset.
  std::uint64_t arrived = 0;
  // The largest magnitude pushed since the last level reading.
  float peak = 0.0f;

 private:
  friend void ring_push(SampleRing& ring, std::span<const float> samples);
  friend void ring_push_zeros(SampleRing& ring, std::size_t n);
  void append(const float* samples, std::size_t n);  // null: zeros

  std::unique_ptr<float[]> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Appends `samples`, raising the peak (a NaN never does), and trims the front
// back to kRingSamples, counting what was trimmed.
void ring_push(SampleRing& ring, std::span<const float> samples);
// Appends n zeros and trims like ring_push; the peak is left as it is.
void ring_push_zeros(SampleRing& ring, std::size_t n);

// The audio of one recording, shared by the recorder, the capture callbacks
// and the pump; it outlives restarts of the capture. `lock` is short and not
// re-entrant: it is held for one push, one cut of frames, one level reading
// or one flag change, and nothing that waits or allocates runs under it.
struct AudioShared {
  std::mutex lock;
  SampleRing mic;       // the microphone: "You"
  SampleRing meeting;   // the computer's sound: "Others"
  bool muted = false;   // the microphone gives zeros
  bool paused = false;  // both sides give zeros
};

// Both are called with `shared.lock` held by the caller.
// Appends to `mic`, or as many zeros while muted or paused.
void push_mic_samples(AudioShared& shared, std::span<const float> samples);
// Appends to `meeting`, or as many zeros while paused.
void push_samples(AudioShared& shared, std::span<const float> samples);

// Linear interpolation from one rate to another, without a filter, whose
// position carries exactly across blocks, so consecutive blocks resample as
// one stream. Owned by one caller at a time.
struct LinearResampler {
  bool has_last = false;
  float last = 0.0f;  // the previous block's final source sample
  std::uint64_t from_rate = 1;
  std::uint64_t to_rate = 1;
  std::uint64_t position = 0;  // of the next output, in 1/to_rate of a source sample
};

// Appends the resampled `source` to `out` and moves the state on. Equal rates
// append the source unchanged and leave the state alone.
void resample_linear(LinearResampler& r, std::span<const float> source, std::vector<float>& out);

}  // namespace tessavon::audio
