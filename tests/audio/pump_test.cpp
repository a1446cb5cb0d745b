#include "audio/pump.hpp"

#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/runtime.hpp"
#include "support/log_capture.hpp"

namespace tessavon {
namespace {

std::int16_t sample_at(const AudioFrame& frame, std::size_t index) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>(frame.bytes[index * 2] | (frame.bytes[index * 2 + 1] << 8)));
}

void fill(audio::AudioShared& shared, std::size_t mic, float mic_value, std::size_t meeting,
          float meeting_value) {
  std::lock_guard guard(shared.lock);
  std::vector<float> a(mic, mic_value);
  std::vector<float> b(meeting, meeting_value);
  audio::ring_push(shared.mic, a);
  audio::ring_push(shared.meeting, b);
}

TEST(ToPcm16, ScalesEachHalfByItsOwnFactor) {
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32'767},   {-1.5f, -32'768}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {1.0f, 32'767},   {-1.0f, -32'768}, {0.5f, 16'383},
      {-0.5f, -16'384}, {0.0f, 0},        {std::numeric_limits<float>::infinity(), 32'767}};
  for (auto [in, out] : cases) EXPECT_EQ(to_pcm16(in), out) << in;
}

TEST(CutFrames, TheLargerRingDecidesAndTheShortSideIsPaddedAtTheEnd) {
  struct Case {
    std::size_t mic, meeting, frames, mic_left, meeting_left, meeting_padded;
  };
  for (auto c : {Case{3'999, 3'999, 0, 3'999, 3'999, 0}, Case{4'000, 1'000, 1, 0, 0, 3'000},
                 Case{9'000, 9'000, 2, 1'000, 1'000, 0}}) {
    audio::AudioShared shared;
    fill(shared, c.mic, 0.5f, c.meeting, -0.5f);
    std::vector<AudioFrame> frames;
    {
      std::lock_guard guard(shared.lock);
      frames = cut_whole_frames(shared);
    }
    ASSERT_EQ(frames.size(), c.frames) << c.mic;
    EXPECT_EQ(shared.mic.size(), c.mic_left);
    EXPECT_EQ(shared.meeting.size(), c.meeting_left);
    EXPECT_EQ(shared.mic.padded, 0u);
    EXPECT_EQ(shared.meeting.padded, c.meeting_padded);
    for (const auto& frame : frames) EXPECT_EQ(frame.bytes.size(), kFrameBytes);
    if (c.mic == 4'000 && c.meeting == 1'000) {
      const auto& f = frames[0];
      EXPECT_EQ(sample_at(f, 0), 16'383);   // microphone first
      EXPECT_EQ(sample_at(f, 1), -16'384);  // then the call
      EXPECT_EQ(sample_at(f, 2 * 999 + 1), -16'384);
      EXPECT_EQ(sample_at(f, 2 * 1'000 + 1), 0);  // the call side padded with zeros
      EXPECT_EQ(sample_at(f, 2 * 3'999), 16'383);
    }
  }
}

TEST(LastFrame, TakesTheLargerRingPaddedAndCountsTrimmedSamples) {
  audio::AudioShared shared;
  fill(shared, 1'000, 0.25f, 2'500, 0.5f);
  auto last = take_last_frame(shared);
  ASSERT_TRUE(last.frame);
  EXPECT_EQ(last.frame->bytes.size(), 2'500u * 4);
  EXPECT_EQ(sample_at(*last.frame, 2 * 999), to_pcm16(0.25f));
  EXPECT_EQ(sample_at(*last.frame, 2 * 1'000), 0);
  EXPECT_EQ(last.trimmed, 0u);

  audio::AudioShared empty;
  EXPECT_FALSE(take_last_frame(empty).frame);

  audio::AudioShared full;
  fill(full, audio::kRingSamples + 4'000, 0.1f, 0, 0.0f);  // more than a ring keeps
  auto trimmed = take_last_frame(full);
  EXPECT_EQ(trimmed.frame->bytes.size(), kFrameBytes);
  EXPECT_EQ(trimmed.trimmed, 4'000u);
}

// The sample a side holds at index `i` of a stretch, and its 16-bit value:
// the microphone counts up, the call the same counts below zero.
float counted(std::size_t i, bool call) {
  const auto k = static_cast<float>(i % 30'000 + 1) + 0.5f;
  return call ? -k / 32'768.0f : k / 32'767.0f;
}
std::int16_t counted_pcm(std::size_t i, bool call) {
  const auto k = static_cast<std::int16_t>(i % 30'000 + 1);
  return call ? static_cast<std::int16_t>(-k) : k;
}

void push_counted(audio::AudioShared& shared, std::size_t from, std::size_t to, bool call) {
  for (std::size_t at = from; at < to; at += 320) {
    std::vector<float> block;
    for (std::size_t i = at; i < std::min(at + 320, to); ++i) block.push_back(counted(i, call));
    std::lock_guard guard(shared.lock);
    if (call) {
      audio::push_samples(shared, block);
    } else {
      audio::push_mic_samples(shared, block);
    }
  }
}

// After the whole program stood still, the sound server hands over what it
// kept meanwhile at once, each stream's share in turns, and a pass of the
// pump can come between two shares. Every sample reaches the audio socket's
// channel, in order and with the two sides of each pair from one instant.
TEST(PumpPass, AStallOfUpToTenSecondsReachesTheSocketWholeAndInStep) {
  for (double seconds : {0.5, 3.0, 10.0}) {
    SCOPED_TRACE(::testing::Message() << "a stall of " << seconds << " s");
    const auto backlog = static_cast<std::size_t>(seconds * audio::kRingRate);
    audio::AudioShared shared;
    asio::io_context io;
    auto channel = std::make_shared<FrameChannel>(io.get_executor(), kFrameChannelCapacity);
    EngineFeed feed;
    SideWatches watches;
    std::uint64_t dropped = 0;
    // The microphone's share, a pass, then the call's share and a pass.
    push_counted(shared, 0, backlog, false);
    std::size_t cut = pump_pass(shared, feed, frame_sender(channel), dropped, &watches);
    push_counted(shared, 0, backlog, true);
    cut += pump_pass(shared, feed, frame_sender(channel), dropped, &watches);
    EXPECT_EQ(cut, backlog / kFramePairs);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(shared.mic.trimmed + shared.meeting.trimmed, 0u);
    EXPECT_EQ(shared.mic.padded + shared.meeting.padded, 0u);
    std::size_t at = 0;
    while (auto frame = channel->try_receive()) {
      for (std::size_t j = 0; j < kFramePairs; ++j, ++at) {
        ASSERT_EQ(sample_at(*frame, 2 * j), counted_pcm(at, false)) << at;
        ASSERT_EQ(sample_at(*frame, 2 * j + 1), counted_pcm(at, true)) << at;
      }
    }
    EXPECT_EQ(at, cut * kFramePairs);
  }
}

// A side that is short waits for its samples; only once it has brought none
// for half a second are the other side's frames cut without it.
TEST(CutFramesInStep, AShortSideIsWaitedForUntilItHasGoneQuiet) {
  audio::AudioShared shared;
  SideWatches watches;
  fill(shared, 9'000, 0.5f, 1'000, -0.5f);
  auto cut = [&] {
    std::lock_guard guard(shared.lock);
    return cut_frames_in_step(shared, watches).size();
  };
  EXPECT_EQ(cut(), 0u);
  fill(shared, 0, 0.5f, 7'000, -0.5f);  // the call's samples came
  EXPECT_EQ(cut(), 2u);
  EXPECT_EQ(shared.mic.size(), 1'000u);
  EXPECT_EQ(shared.meeting.size(), 0u);
  fill(shared, 8'000, 0.5f, 0, 0.0f);  // and then no more of them
  for (unsigned pass = 1; pass < kQuietPasses; ++pass) EXPECT_EQ(cut(), 0u) << pass;
  EXPECT_EQ(cut(), 2u);
  EXPECT_EQ(shared.meeting.padded, 8'000u);
  EXPECT_EQ(shared.mic.padded, 0u);
}

TEST(PumpPass, AFullChannelWarnsAtTheFirstAndFortyFirstDropOnly) {
  testing::LogCapture log;
  audio::AudioShared shared;
  EngineFeed feed;
  std::uint64_t dropped = 0;
  const FrameSend refuse = [](AudioFrame) { return false; };
  for (int i = 0; i < 45; ++i) {
    fill(shared, 4'000, 0.1f, 4'000, 0.1f);
    EXPECT_EQ(pump_pass(shared, feed, refuse, dropped), 1u);
  }
  EXPECT_EQ(dropped, 45u);
  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.find("audio frames dropped") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(log.contains("audio frames dropped: the socket task is not keeping up (1 so far)"));
  EXPECT_TRUE(log.contains("(41 so far)"));
}

TEST(PumpPass, TheEngineGetsEveryFrameOnceItsFeedIsFilled) {
  audio::AudioShared shared;
  EngineFeed feed;
  std::vector<AudioFrame> sent;
  const FrameSend keep = [&](AudioFrame f) {
    sent.push_back(std::move(f));
    return true;
  };
  std::uint64_t dropped = 0;
  fill(shared, 4'000, 0.5f, 4'000, -0.25f);
  pump_pass(shared, feed, keep, dropped);  // no engine yet: the socket only
  std::vector<std::vector<float>> you;
  auto skipped_others = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    std::lock_guard guard(feed.lock);
    feed.senders =
        EngineFeed::Senders{[&](std::vector<float> block) {
                              you.push_back(std::move(block));
                              return true;
                            },
                            [](std::vector<float>) { return false; },  // a full input
                            std::make_shared<std::atomic<std::uint64_t>>(0), skipped_others};
  }
  fill(shared, 8'000, 0.5f, 8'000, -0.25f);
  pump_pass(shared, feed, keep, dropped);
  EXPECT_EQ(sent.size(), 3u);
  ASSERT_EQ(you.size(), 2u);
  EXPECT_EQ(you[0].size(), 4'000u);
  EXPECT_FLOAT_EQ(you[0][0], 16'383.0f / 32'768.0f);
  EXPECT_EQ(skipped_others->load(), 8'000u);
}

TEST(PumpThread, TheStopStillSendsEveryWholeFrameThenEnds) {
  Runtime rt(1, 1);
  auto shared = std::make_shared<audio::AudioShared>();
  auto feed = std::make_shared<EngineFeed>();
  auto count = std::make_shared<std::atomic<int>>(0);
  // Holding the lock keeps the pump from cutting until the flag is set.
  std::unique_lock hold(shared->lock);
  PumpHandle pump = spawn_pump(rt.audio_executor(), shared, feed, [count](AudioFrame) {
    ++*count;
    return true;
  });
  std::vector<float> samples(12'000, 0.2f);
  audio::ring_push(shared->mic, samples);
  audio::ring_push(shared->meeting, samples);
  hold.unlock();
  stop_pump_thread(pump);
  EXPECT_EQ(count->load(), 3);
  EXPECT_FALSE(pump.running());
}

// The pump hands its frames over on the audio loop, the thread where the
// socket task that reads them runs, never on a worker of the run time.
TEST(PumpThread, PassesRunOnTheAudioLoopApartFromTheWorkers) {
  Runtime rt(2, 1);
  auto shared = std::make_shared<audio::AudioShared>();
  fill(*shared, 8'000, 0.1f, 8'000, 0.1f);
  std::promise<std::thread::id> loop_thread;
  asio::post(rt.audio_executor(), [&] { loop_thread.set_value(std::this_thread::get_id()); });
  std::set<std::thread::id> workers;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> worker;
    asio::post(rt.executor(), [&] { worker.set_value(std::this_thread::get_id()); });
    workers.insert(worker.get_future().get());
  }
  auto senders = std::make_shared<std::vector<std::thread::id>>();
  PumpHandle pump = spawn_pump(rt.audio_executor(), shared, std::make_shared<EngineFeed>(),
                               [senders](AudioFrame) {
                                 senders->push_back(std::this_thread::get_id());
                                 return true;
                               });
  stop_pump_thread(pump);
  const auto loop = loop_thread.get_future().get();
  EXPECT_EQ(workers.count(loop), 0u);
  EXPECT_EQ(*senders, std::vector<std::thread::id>(2, loop));
}

// A stop waits for the pump's last pass, which runs on the audio loop: it
// must neither hold the run time's own stop while a blocking job waits in
// it, nor hang when the run time let the pass go unrun.
TEST(PumpThread, AStopEndsWhenTheRunTimeStopsOrLetsThePassGo) {
  using namespace std::chrono_literals;
  {
    Runtime rt(1, 1);
    auto shared = std::make_shared<audio::AudioShared>();
    fill(*shared, 4'000, 0.1f, 4'000, 0.1f);
    std::promise<void> in_send;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The first pass holds the loop in its send until the run time's stop
    // has begun; it read the stop flag before the stop was asked.
    auto pump = std::make_shared<PumpHandle>(
        spawn_pump(rt.audio_executor(), shared, std::make_shared<EngineFeed>(), [&](AudioFrame) {
          in_send.set_value();
          released.wait();
          return true;
        }));
    in_send.get_future().wait();
    std::promise<void> stopping;
    asio::post(rt.blocking(), [pump, &stopping] {
      stopping.set_value();
      stop_pump_thread(*pump);
    });
    stopping.get_future().wait();
    auto stopped = std::async(std::launch::async, [&rt] { rt.stop(); });
    release.set_value();
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(pump->running());
  }
  {
    Runtime rt(1, 1);
    PumpHandle pump = spawn_pump(rt.audio_executor(), std::make_shared<audio::AudioShared>(),
                                 std::make_shared<EngineFeed>(), [](AudioFrame) { return true; });
    rt.shut_down();  // the pass waiting for its 50 ms goes unrun
    auto stopped = std::async(std::launch::async, [&pump] { stop_pump_thread(pump); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace tessavon
