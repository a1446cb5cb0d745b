#include "audio/rings.hpp"

#include <algorithm>
#include <cmath>

namespace tessavon::audio {

SampleRing::SampleRing() : buf_(std::make_unique<float[]>(kRingSamples)) {}

std::size_t SampleRing::take_front(std::span<float> out) {
  std::size_t n = std::min(out.size(), size_);
  for (std::size_t i = 0; i < n; ++i) out[i] = buf_[(head_ + i) % kRingSamples];
  head_ = (head_ + n) % kRingSamples;
  size_ -= n;
  return n;
}

void SampleRing::append(const float* samples, std::size_t n) {
  // Only the newest kRingSamples of what arrives can stay; the rest counts as
  // trimmed together with the oldest samples it pushes out.
  arrived += n;
  std::size_t total = size_ + n;
  if (total > kRingSamples) trimmed += total - kRingSamples;
  std::size_t skip = n > kRingSamples ? n - kRingSamples : 0;
  std::size_t keep = n - skip;
  std::size_t drop_old = size_ + keep > kRingSamples ? size_ + keep - kRingSamples : 0;
  head_ = (head_ + drop_old) % kRingSamples;
  size_ -= drop_old;
  std::size_t tail = (head_ + size_) % kRingSamples;
  for (std::size_t i = 0; i < keep; ++i) {
    buf_[(tail + i) % kRingSamples] = samples ? samples[skip + i] : 0.0f;
  }
  size_ += keep;
}

void ring_push(SampleRing& ring, std::span<const float> samples) {
  for (float x : samples) {
    // `>` is false for a NaN, so a NaN never becomes the peak.
    if (std::fabs(x) > ring.peak) ring.peak = std::fabs(x);
  }
  ring.append(samples.data(), samples.size());
}

void ring_push_zeros(SampleRing& ring, std::size_t n) {
  ring.append(nullptr, n);
}

void push_mic_samples(AudioShared& shared, std::span<const float> samples) {
  if (shared.muted || shared.paused) {
    ring_push_zeros(shared.mic, samples.size());
  } else {
    ring_push(shared.mic, samples);
  }
}

void push_samples(AudioShared& shared, std::span<const float> samples) {
  if (shared.paused) {
    ring_push_zeros(shared.meeting, samples.size());
  } else {
    ring_push(shared.meeting, samples);
  }
}

void resample_linear(LinearResampler& r, std::span<const float> source, std::vector<float>& out) {
  if (source.empty()) return;
  if (r.from_rate == r.to_rate) {
    out.insert(out.end(), source.begin(), source.end());
    return;
  }
  // The sequence is `last` (when there is one) followed by the block.
  const std::size_t offset = r.has_last ? 1 : 0;
  const std::uint64_t length = source.size() + offset;
  auto at = [&](std::uint64_t i) { return i < offset ? r.last : source[i - offset]; };
  const std::uint64_t limit = r.to_rate * (length - 1);
  const float to = static_cast<float>(r.to_rate);
  while (r.position < limit) {
    std::uint64_t i = r.position / r.to_rate;
    float f = static_cast<float>(r.position - i * r.to_rate) / to;
    float a = at(i);
    float b = at(i + 1);
    out.push_back(a + f * (b - a));
    r.position += r.from_rate;
  }
  r.position -= limit;
  r.last = source.back();
  r.has_last = true;
}

}  // namespace tessavon::audio
