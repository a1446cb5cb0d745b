#include "audio/rings.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

namespace tessavon::audio {
namespace {

std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<float> contents(const SampleRing& ring) {
  std::vector<float> v;
  for (std::size_t i = 0; i < ring.size(); ++i) v.push_back(ring[i]);
  return v;
}

TEST(SampleRing, KeepsTheNewestSamplesAndCountsWhatItTrims) {
  constexpr std::size_t full = kRingSamples;
  struct Case {
    std::size_t before, pushed, kept;
    std::uint64_t trimmed;
  } cases[] = {
      // What the sound server hands over at once after the program stood
      // still for 10 s, with nobody taking it meanwhile, stays whole.
      {0, 10 * kRingRate, 10 * kRingRate, 0},
      {kRingRate, 10 * kRingRate, 11 * kRingRate, 0},
      {0, full + 500, full, 500},      // one push larger than the ring
      {0, full, full, 0},              // exactly full: nothing trimmed
      {full - 1'000, 1'000, full, 0},  // filled to the brim by a second push
      {full - 1'000, 1'001, full, 1},  // one over
      {full, 40'000, full, 40'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before << " then " << c.pushed);
    SampleRing ring;
    auto first = ramp(c.before);
    ring_push(ring, first);
    auto second = ramp(c.pushed, static_cast<float>(c.before));
    ring_push(ring, second);
    EXPECT_EQ(ring.size(), c.kept);
    EXPECT_EQ(ring.trimmed, c.trimmed);
    // What stays is the newest: the samples run on to the last one pushed.
    auto kept = contents(ring);
    auto total = static_cast<float>(c.before + c.pushed);
    EXPECT_EQ(kept.back(), total - 1);
    EXPECT_EQ(kept.front(), total - static_cast<float>(c.kept));
  }
}

TEST(SampleRing, ZerosTrimLikeSamplesButLeaveThePeak) {
  SampleRing ring;
  std::vector<float> loud{0.25f, -0.75f, 0.5f};
  ring_push(ring, loud);
  ring_push_zeros(ring, kRingSamples);
  EXPECT_EQ(ring.size(), kRingSamples);
  EXPECT_EQ(ring.trimmed, 3u);
  EXPECT_EQ(ring.peak, 0.75f);
  EXPECT_EQ(ring[0], 0.0f);
}

TEST(SampleRing, PeakIgnoresNanAndReadsAsZeroAfterAReading) {
  SampleRing ring;
  std::vector<float> samples{0.1f, std::numeric_limits<float>::quiet_NaN(), -0.4f, 0.2f};
  ring_push(ring, samples);
  EXPECT_EQ(ring.peak, 0.4f);
  std::vector<float> nan_only{std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(std::exchange(ring.peak, 0.0f), 0.4f);  // the recorder's level reading
  ring_push(ring, nan_only);
  EXPECT_EQ(std::exchange(ring.peak, 0.0f), 0.0f);
}

TEST(SampleRing, TakeFrontMovesTheOldestAcrossTheWrap) {
  constexpr auto full = static_cast<float>(kRingSamples);
  SampleRing ring;
  ring_push(ring, ramp(kRingSamples));
  ring_push(ring, ramp(100, full));  // wraps the block
  std::vector<float> out(4'000);
  ASSERT_EQ(ring.take_front(out), 4'000u);
  EXPECT_EQ(out.front(), 100.0f);
  EXPECT_EQ(out.back(), 4'099.0f);
  EXPECT_EQ(ring.size(), kRingSamples - 4'000);
  std::vector<float> rest(kRingSamples);
  EXPECT_EQ(ring.take_front(rest), kRingSamples - 4'000);
  EXPECT_EQ(rest[kRingSamples - 4'001], full + 99.0f);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.trimmed, 100u);
}

TEST(AudioShared, MuteSilencesOnlyTheMicrophoneAndPauseBothSides) {
  struct Case {
    bool muted, paused, mic_heard, meeting_heard;
  } cases[] = {
      {false, false, true, true},
      {true, false, false, true},
      {false, true, false, false},
      {true, true, false, false},
  };
  std::vector<float> block(160, 0.5f);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "muted " << c.muted << " paused " << c.paused);
    AudioShared shared;
    shared.muted = c.muted;
    shared.paused = c.paused;
    {
      std::lock_guard guard(shared.lock);
      push_mic_samples(shared, block);
      push_samples(shared, block);
    }
    // Silenced sides still grow at their pace, by zeros, and keep their peak.
    ASSERT_EQ(shared.mic.size(), 160u);
    ASSERT_EQ(shared.meeting.size(), 160u);
    EXPECT_EQ(shared.mic[10], c.mic_heard ? 0.5f : 0.0f);
    EXPECT_EQ(shared.mic.peak, c.mic_heard ? 0.5f : 0.0f);
    EXPECT_EQ(shared.meeting[10], c.meeting_heard ? 0.5f : 0.0f);
    EXPECT_EQ(shared.meeting.peak, c.meeting_heard ? 0.5f : 0.0f);
  }
}

std::vector<float> resample_blocks(std::uint64_t from, std::uint64_t to,
                                   const std::vector<float>& source, std::size_t block) {
  LinearResampler r{.from_rate = from, .to_rate = to};
  std::vector<float> out;
  for (std::size_t at = 0; at < source.size(); at += block) {
    auto n = std::min(block, source.size() - at);
    resample_linear(r, std::span<const float>(source).subspan(at, n), out);
  }
  return out;
}

TEST(Resample, BlocksResampleAsOnePass) {
  std::vector<float> source(48'000);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  }
  struct Case {
    std::uint64_t from;
    std::size_t block;
  } cases[] = {{48'000, 480}, {48'000, 7},  {44'100, 441}, {44'100, 1'000},
               {22'050, 333}, {8'000, 160}, {11'025, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " Hz in blocks of " << c.block);
    auto whole = resample_blocks(c.from, 16'000, source, source.size());
    auto pieces = resample_blocks(c.from, 16'000, source, c.block);
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(pieces[i], whole[i]) << i;
    // The duration stays, short of the last source sample (carried to the next block).
    EXPECT_NEAR(static_cast<double>(whole.size()), 48'000.0 * 16'000 / c.from,
                16'000.0 / c.from + 0.5);
  }
}

TEST(Resample, FortyEightKilohertzKeepsEveryThirdSample) {
  LinearResampler r{.from_rate = 48'000, .to_rate = 16'000};
  std::vector<float> out;
  auto source = ramp(480);
  resample_linear(r, source, out);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<float>(3 * i));
  resample_linear(r, ramp(480, 480), out);
  EXPECT_EQ(out.size(), 320u);
  EXPECT_EQ(out[160], 480.0f);
}

TEST(Resample, AFirstBlockOfThreeGivesItsFirstSampleAndCarriesItsLast) {
  LinearResampler r{.from_rate = 48'000, .to_rate = 16'000};
  std::vector<float> out;
  std::vector<float> first{1.0f, 2.0f, 3.0f};
  resample_linear(r, first, out);
  EXPECT_EQ(out, std::vector<float>{1.0f});
  EXPECT_TRUE(r.has_last);
  EXPECT_EQ(r.last, 3.0f);
  std::vector<float> second{4.0f, 5.0f, 6.0f};
  resample_linear(r, second, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 4.0f}));
}

TEST(Resample, NonIntegerRatesInterpolateBetweenNeighbours) {
  // 44.1 kHz to 16 kHz: output k sits at source position k × 2.75625.
  LinearResampler r{.from_rate = 44'100, .to_rate = 16'000};
  std::vector<float> out;
  resample_linear(r, ramp(441), out);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    EXPECT_NEAR(out[k], static_cast<double>(k) * 44'100 / 16'000, 1e-3) << k;
  }
}

TEST(Resample, EqualRatesAndEmptyBlocksLeaveTheStateAlone) {
  LinearResampler r{.from_rate = 16'000, .to_rate = 16'000};
  std::vector<float> out;
  auto block = ramp(5);
  resample_linear(r, block, out);
  EXPECT_EQ(out, block);
  EXPECT_FALSE(r.has_last);
  EXPECT_EQ(r.position, 0u);

  LinearResampler down{.from_rate = 48'000, .to_rate = 16'000};
  resample_linear(down, {}, out);
  EXPECT_FALSE(down.has_last);
  EXPECT_EQ(out.size(), 5u);
}

}  // namespace
}  // namespace tessavon::audio
