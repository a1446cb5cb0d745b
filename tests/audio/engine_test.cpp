#include "audio/engine.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/pump.hpp"
#include "base/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_server.hpp"
#include "support/log_capture.hpp"
#include "support/private_pulse.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::audio {
namespace {

using namespace std::chrono_literals;

std::vector<float> ring_contents(const SampleRing& ring) {
  std::vector<float> v;
  for (std::size_t i = 0; i < ring.size(); ++i) v.push_back(ring[i]);
  return v;
}

// ---- the callbacks' pure parts ------------------------------------------------

TEST(CaptureConversion, EachFormatMapsOntoMinusOneToOne) {
  EXPECT_EQ(to_float_sample(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(to_float_sample(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(to_float_sample(std::int16_t{32767}), 32767.0f / 32768.0f);
  EXPECT_EQ(to_float_sample(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(to_float_sample(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(to_float_sample(std::uint16_t{49152}), 0.5f);
  EXPECT_EQ(to_float_sample(std::int32_t{INT_MIN}), -1.0f);
  EXPECT_EQ(to_float_sample(std::int32_t{1 << 30}), 0.5f);
  EXPECT_EQ(to_float_sample(0.25f), 0.25f);
}

TEST(CaptureConversion, DownmixAveragesWholeFramesAndDropsAPartialOne) {
  std::vector<float> stereo{0.5f, 0.25f, -1.0f, 1.0f, 0.1f, 0.3f, 0.9f};
  std::vector<float> mono;
  downmix_mono(stereo, 2, mono);
  ASSERT_EQ(mono.size(), 3u);
  EXPECT_EQ(mono[0], 0.375f);
  EXPECT_EQ(mono[1], 0.0f);
  EXPECT_FLOAT_EQ(mono[2], 0.2f);
  std::vector<float> copied;
  downmix_mono(stereo, 1, copied);
  EXPECT_EQ(copied, stereo);
}

TEST(CaptureFeed, MicrophoneBlocksReachTheMicRingAsSixteenKilohertzMono) {
  auto shared = std::make_shared<AudioShared>();
  CaptureFeed feed(Side::Microphone, shared, 48'000, 2);
  // 480 stereo frames of signed 16-bit at 48 kHz: 10 ms, 160 samples at 16 kHz.
  std::vector<std::int16_t> block(960);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? 8192 : 24576;
  feed.on_input_samples(std::span<const std::int16_t>(block));
  EXPECT_EQ(shared->mic.size(), 160u);
  EXPECT_EQ(shared->mic[100], 0.5f);
  EXPECT_TRUE(shared->meeting.empty());
}

TEST(CaptureFeed, ARateOfZeroPassesSamplesThrough) {
  auto shared = std::make_shared<AudioShared>();
  CaptureFeed feed(Side::Microphone, shared, 0, 2);
  std::vector<float> block{0.5f, 0.25f, -1.0f, 1.0f, 0.1f, 0.3f, 0.9f};
  feed.on_samples(block.data(), block.size());
  ASSERT_EQ(shared->mic.size(), 3u);
  EXPECT_EQ(shared->mic[0], 0.375f);
}

TEST(CaptureFeed, SilencedSidesGrowByZeros) {
  auto shared = std::make_shared<AudioShared>();
  shared->muted = true;
  CaptureFeed mic(Side::Microphone, shared, 16'000, 1);
  CaptureFeed call(Side::ComputerSound, shared, 16'000, 1);
  std::vector<float> block(320, 0.5f);
  mic.on_samples(block.data(), block.size());
  call.on_samples(block.data(), block.size());
  EXPECT_EQ(ring_contents(shared->mic), std::vector<float>(320, 0.0f));
  EXPECT_EQ(shared->meeting[0], 0.5f);  // mute leaves the call's side alone
  shared->muted = false;
  shared->paused = true;
  mic.on_samples(block.data(), block.size());
  call.on_samples(block.data(), block.size());
  EXPECT_EQ(shared->mic[400], 0.0f);
  EXPECT_EQ(shared->meeting[400], 0.0f);
  EXPECT_EQ(shared->mic.peak, 0.0f);
}

TEST(CaptureFeed, AHugeBlockIsTakenInPiecesWithoutGrowingABufferOrChangingTheResult) {
  // Large blocks at low and odd rates would outgrow the fixed buffers in one pass.
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
  } cases[] = {{8'000, 1}, {44'100, 2}, {96'000, 6}, {16'000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    std::vector<float> block(std::size_t{c.rate} * c.channels);  // one second
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
    }
    auto shared = std::make_shared<AudioShared>();
    CaptureFeed feed(Side::ComputerSound, shared, c.rate, c.channels);
    auto capacity = feed.capacity_sum();
    feed.on_samples(block.data(), block.size());
    EXPECT_EQ(feed.capacity_sum(), capacity);

    // The same second in one pass.
    std::vector<float> mono, expected;
    downmix_mono(block, c.channels, mono);
    LinearResampler r{.from_rate = c.rate, .to_rate = kRingRate};
    resample_linear(r, mono, expected);
    if (expected.size() > kRingSamples) {
      expected.erase(expected.begin(), expected.end() - kRingSamples);
    }
    EXPECT_EQ(ring_contents(shared->meeting), expected);
  }
}

// ---- against a sound server ------------------------------------------------------

Route microphone(std::string name) {
  Route route;
  route.input = std::move(name);
  return route;
}

bool in_desktop_session() {
  return std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr;
}

#define REQUIRE_DESKTOP()                                                  \
  if (!in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop"; \
  do {                                                                     \
  } while (false)

// Drains both rings as the pump would, for `seconds` of the microphone's audio.
struct Capture {
  std::vector<float> mic;
  std::vector<float> meeting;
};

Capture collect(AudioShared& shared, double seconds) {
  Capture got;
  const std::size_t want = static_cast<std::size_t>(seconds * kRingRate);
  std::vector<float> piece(kRingSamples);
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard guard(shared.lock);
        auto n = shared.mic.take_front(piece);
        got.mic.insert(got.mic.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        n = shared.meeting.take_front(piece);
        got.meeting.insert(got.meeting.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        return got.mic.size() >= want;
      },
      30s, fmt::format("{} samples of the microphone", want),
      [&] { return fmt::format("{} samples", got.mic.size()); }));
  return got;
}

std::string users(const std::shared_ptr<AudioShared>& shared) {
  return std::to_string(shared.use_count()) + " holders of the rings";
}

void clear_rings(AudioShared& shared) {
  std::vector<float> sink(kRingSamples);
  shared.mic.take_front(sink);
  shared.meeting.take_front(sink);
}

// Waits until both rings carry sound (or `bound` passes).
::testing::AssertionResult wait_for_sound(AudioShared& shared, std::chrono::seconds bound,
                                          bool meeting_too = true) {
  return testing::eventually(
      [&] {
        std::lock_guard guard(shared.lock);
        if (shared.mic.peak > 0.1f && (!meeting_too || shared.meeting.peak > 0.1f)) {
          clear_rings(shared);
          return true;
        }
        return false;
      },
      bound, meeting_too ? "sound in both rings" : "sound in the microphone's ring",
      [&] {
        std::lock_guard guard(shared.lock);
        return fmt::format("peaks {} and {}", shared.mic.peak, shared.meeting.peak);
      });
}

struct Tone {
  double hz;
  double rms;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The frequency (from the median distance of rising zero crossings) and level
// (the median RMS of 20 ms windows) of a stretch of samples; medians, so that
// a short gap in the test's playback on a busy machine does not count.
Tone measure(const std::vector<float>& samples) {
  std::vector<double> periods;
  double last_crossing = -1;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    float a = samples[i - 1];
    float b = samples[i];
    if (a < 0 && b >= 0) {
      double at = static_cast<double>(i - 1) + a / (a - b);
      if (last_crossing >= 0) periods.push_back(at - last_crossing);
      last_crossing = at;
    }
  }
  std::vector<double> levels;
  for (std::size_t w = 0; w + 320 <= samples.size(); w += 320) {
    double energy = 0;
    for (std::size_t i = w; i < w + 320; ++i) energy += double{samples[i]} * samples[i];
    levels.push_back(std::sqrt(energy / 320));
  }
  double period = median(periods);
  return {period > 0 ? kRingRate / period : 0, median(levels)};
}

double db(double ratio) {
  return 20 * std::log10(ratio);
}

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

class EngineOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
    pulse_ = std::make_unique<testing::PrivatePulse>(extra_script());
    ASSERT_TRUE(pulse_->ready()) << pulse_->error();
    server_ = platform::connect_audio_server(pulse_->address());
  }
  virtual std::string extra_script() const { return ""; }

  // The record streams of clients (the server's own modules have theirs).
  int client_streams() const {
    auto listing = pulse_->pactl("list short source-outputs");
    int n = 0;
    for (auto at = listing.find("protocol-native.c"); at != std::string::npos;
         at = listing.find("protocol-native.c", at + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<testing::PrivatePulse> pulse_;
  std::shared_ptr<platform::AudioServer> server_;
  std::shared_ptr<AudioShared> shared_ = std::make_shared<AudioShared>();
};

TEST_F(EngineOnServer, TonesArriveInTheirRingsAtSixteenKilohertzAndMutePauseSilenceTheirSides) {
  auto engine = start_audio_engine(Route{}, shared_, server_);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->route().input, "Virtual-Microphone");
  EXPECT_EQ(client_streams(), 2);
  pulse_->play("mic_feed", testing::tone(440, 8, 0.5f));
  pulse_->play("call_sink", testing::tone(1000, 8, 0.25f));
  ASSERT_TRUE(wait_for_sound(*shared_, 10s));

  auto heard = collect(*shared_, 1.0);
  auto you = measure(heard.mic);
  auto others = measure(heard.meeting);
  EXPECT_NEAR(you.hz, 440, 440 * 0.02);
  EXPECT_NEAR(others.hz, 1000, 1000 * 0.02);
  EXPECT_NEAR(db(you.rms / (0.5 / std::sqrt(2))), 0, 1.0);
  EXPECT_NEAR(db(others.rms / (0.25 / std::sqrt(2))), 0, 1.0);
  // A second of audio arrives in about a second on both sides.
  EXPECT_NEAR(static_cast<double>(heard.meeting.size()), static_cast<double>(heard.mic.size()),
              kRingRate * 0.2);

  {
    std::lock_guard guard(shared_->lock);
    shared_->muted = true;
    clear_rings(*shared_);
  }
  auto muted = collect(*shared_, 0.3);
  EXPECT_TRUE(all_zero(muted.mic));
  EXPECT_NEAR(measure(muted.meeting).hz, 1000, 1000 * 0.05);

  {
    std::lock_guard guard(shared_->lock);
    shared_->muted = false;
    shared_->paused = true;
    clear_rings(*shared_);
  }
  auto paused = collect(*shared_, 0.3);
  EXPECT_FALSE(paused.mic.empty());
  EXPECT_FALSE(paused.meeting.empty());
  EXPECT_TRUE(all_zero(paused.mic));
  EXPECT_TRUE(all_zero(paused.meeting));

  {
    std::lock_guard guard(shared_->lock);
    shared_->paused = false;
    clear_rings(*shared_);
  }
  auto again = collect(*shared_, 0.3);
  EXPECT_NEAR(measure(again.mic).hz, 440, 440 * 0.05);

  testing::LogCapture log;
  close_audio_devices(std::move(*engine));
  EXPECT_FALSE(log.contains("did not close"));
  EXPECT_EQ(shared_.use_count(), 1);  // the thread has ended and let go
  EXPECT_EQ(client_streams(), 0);     // and the server has let go of its streams
}

TEST_F(EngineOnServer, AHandleDroppedWithoutACloseLetsItsThreadEndByItself) {
  {
    auto engine = start_audio_engine(Route{}, shared_, server_);
    ASSERT_TRUE(engine) << engine.error();
  }
  EXPECT_TRUE(testing::eventually([&] { return shared_.use_count() == 1; }, 10s,
                                  "the capture thread to let go", [&] { return users(shared_); }));
  EXPECT_EQ(client_streams(), 0);
}

class EngineWithTwins : public EngineOnServer {
  std::string extra_script() const override {
    return "load-module module-null-sink sink_name=feed_a\n"
           "load-module module-null-sink sink_name=feed_b\n"
           "load-module module-remap-source master=feed_a.monitor source_name=twin_a "
           "source_properties=device.description=Twin\n"
           "load-module module-remap-source master=feed_b.monitor source_name=twin_b "
           "source_properties=device.description=Twin\n";
  }
};

TEST_F(EngineWithTwins, OfTwoMicrophonesWithOneNameTheFirstIsOpened) {
  auto engine = start_audio_engine(microphone("Twin"), shared_, server_);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->route().input, "Twin");
  pulse_->play("feed_a", testing::tone(440, 6, 0.5f));
  pulse_->play("feed_b", testing::tone(1000, 6, 0.5f));
  ASSERT_TRUE(wait_for_sound(*shared_, 10s, /*meeting_too=*/false));
  EXPECT_NEAR(measure(collect(*shared_, 0.5).mic).hz, 440, 440 * 0.05);
  close_audio_devices(std::move(*engine));
}

// A microphone that hears exactly what the call plays: both sides carry one
// sound, so how far apart they sit in the frames can be measured.
class EngineHearingTheCall : public EngineOnServer {
  std::string extra_script() const override {
    return "load-module module-remap-source master=call_sink.monitor source_name=call_twin "
           "source_properties=device.description=Call-Twin\n";
  }
};

// Noise of `seconds` at 48 kHz, smoothed below a few kHz so that it still
// matches itself across the 16 kHz resampling's fractions of a sample, and
// never repeats.
std::vector<float> smooth_noise(double seconds) {
  std::vector<float> raw(static_cast<std::size_t>(seconds * 48'000));
  std::uint32_t state = 12'345;
  for (auto& x : raw) {
    state = state * 1'664'525u + 1'013'904'223u;
    x = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  std::vector<float> out(raw.size(), 0.0f);
  constexpr std::size_t width = 12;
  double sum = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    sum += raw[i];
    if (i >= width) sum -= raw[i - width];
    out[i] = static_cast<float>(sum / width * 1.5);
  }
  return out;
}

// One side of a run of frames as floats: 0 the microphone, 1 the call.
std::vector<float> side_of(const std::vector<AudioFrame>& frames, std::size_t first,
                           std::size_t count, int side) {
  std::vector<float> out;
  for (std::size_t f = first; f < first + count && f < frames.size(); ++f) {
    const auto& bytes = frames[f].bytes;
    for (std::size_t i = 2 * static_cast<std::size_t>(side); i + 1 < bytes.size(); i += 4) {
      const auto v =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
      out.push_back(static_cast<float>(v) / 32'768.0f);
    }
  }
  return out;
}

// How many samples the call's side lags the microphone's (negative: leads),
// within a quarter of a second, and how closely they match there (1: exactly).
std::pair<int, double> lag_between(const std::vector<float>& mic, const std::vector<float>& call) {
  constexpr int reach = 4'000;
  const int n = std::min(8'000, static_cast<int>(std::min(mic.size(), call.size())) - 2 * reach);
  int best = 0;
  double best_dot = -1;
  for (int lag = -reach; lag <= reach; ++lag) {
    double dot = 0;
    for (int i = reach; i < reach + n; ++i) dot += double{mic[i]} * call[i + lag];
    if (dot > best_dot) {
      best_dot = dot;
      best = lag;
    }
  }
  double mic_energy = 0;
  double call_energy = 0;
  for (int i = reach; i < reach + n; ++i) {
    mic_energy += double{mic[i]} * mic[i];
    call_energy += double{call[i + best]} * call[i + best];
  }
  return {best, best_dot / std::sqrt(mic_energy * call_energy + 1e-12)};
}

// The whole program stands still for 10 s while it records (here its
// capture and its pump wait on the rings' lock, as a stopped process would):
// the sound server keeps both streams meanwhile and hands them over at once
// when it runs again. All of it reaches the frames, and the two sides stay
// as far apart as they were before.
TEST_F(EngineHearingTheCall, AStallOfTenSecondsReachesTheFramesWholeAndInStep) {
  pulse_->play("call_sink", smooth_noise(40));
  auto engine = start_audio_engine(microphone("Call-Twin"), shared_, server_);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_EQ(engine->route().input, "Call-Twin");
  ASSERT_TRUE(wait_for_sound(*shared_, 10s));  // and both rings emptied at one instant
  const auto recorded = std::chrono::steady_clock::now();

  Runtime rt(1, 1);
  auto channel = std::make_shared<FrameChannel>(rt.audio_executor(), kFrameChannelCapacity);
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  PumpHandle pump = spawn_pump(rt.audio_executor(), shared_, std::make_shared<EngineFeed>(),
                               [inner = frame_sender(channel), queued](AudioFrame frame) {
                                 if (!inner(std::move(frame))) return false;
                                 ++*queued;
                                 return true;
                               });
  auto frames_reach = [&](std::size_t n) {
    return testing::eventually([&] { return queued->load() >= n; }, 30s,
                               fmt::format("{} frames", n),
                               [&] { return fmt::format("{}", queued->load()); });
  };
  ASSERT_TRUE(frames_reach(8));
  {
    std::lock_guard stall(shared_->lock);
    std::this_thread::sleep_for(10s);
  }
  // The backlog, and a second and a half after it.
  ASSERT_TRUE(frames_reach(8 + 40 + 6));
  close_audio_devices(std::move(*engine));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - recorded).count();
  stop_pump_thread(pump);

  std::vector<AudioFrame> frames;
  while (auto frame = channel->try_receive()) frames.push_back(std::move(*frame));
  {
    std::lock_guard guard(shared_->lock);
    EXPECT_EQ(shared_->mic.trimmed, 0u);
    EXPECT_EQ(shared_->meeting.trimmed, 0u);
    EXPECT_EQ(shared_->mic.padded + shared_->meeting.padded, 0u);
  }
  // Every second recorded reached the frames (but what the last frame did
  // not fill), and nothing else did.
  const double framed = static_cast<double>(frames.size()) * 0.25;
  EXPECT_GT(framed, seconds - 0.5);
  EXPECT_LT(framed, seconds + 0.5);

  const auto before = lag_between(side_of(frames, 0, 8, 0), side_of(frames, 0, 8, 1));
  const auto after = lag_between(side_of(frames, frames.size() - 8, 8, 0),
                                 side_of(frames, frames.size() - 8, 8, 1));
  ASSERT_GT(before.second, 0.9);
  ASSERT_GT(after.second, 0.9);
  EXPECT_EQ(after.first, before.first);
}

TEST_F(EngineOnServer, AnUnknownMicrophoneOpensTheDefaultInput) {
  auto engine = start_audio_engine(microphone("Unplugged USB Mic"), shared_, server_);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->route().input, "Virtual-Microphone");
  close_audio_devices(std::move(*engine));
}

TEST_F(EngineOnServer, ASourceUnloadedWhileRecordingFillsTheErrorSlotOnce) {
  int module = pulse_->load_module(
      "module-remap-source master=mic_feed.monitor source_name=usb_mic "
      "source_properties=device.description=USB-Mic");
  ASSERT_GE(module, 0);
  auto engine = start_audio_engine(microphone("USB-Mic"), shared_, server_);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->route().input, "USB-Mic");
  EXPECT_EQ(engine->error(), std::nullopt);

  testing::LogCapture log;
  pulse_->pactl("unload-module " + std::to_string(module));
  EXPECT_TRUE(testing::eventually([&] { return engine->error().has_value(); }, 10s,
                                  "the engine's error slot to be filled"));
  auto first = engine->error();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("The microphone stopped: ", 0), 0u) << *first;
  EXPECT_TRUE(log.contains("The microphone stream error: "));

  // The stream stayed on its device rather than moving to another source,
  // and the computer's sound goes on.
  {
    std::lock_guard guard(shared_->lock);
    clear_rings(*shared_);
  }
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard guard(shared_->lock);
        return shared_->meeting.size() >= 4'800;
      },
      10s, "4,800 samples of the computer's sound"));
  {
    std::lock_guard guard(shared_->lock);
    EXPECT_GE(shared_->meeting.size(), 4'800u);
    EXPECT_EQ(shared_->mic.size(), 0u);
  }

  // A later failure (the server goes away) leaves the first text in the slot.
  pulse_->kill_server();
  EXPECT_TRUE(
      testing::eventually([&] { return log.contains("The computer's sound stream error: "); }, 10s,
                          "the computer's sound stream's error in the log"));
  EXPECT_EQ(engine->error(), first);
  close_audio_devices(std::move(*engine));
}

TEST_F(EngineOnServer, ALostSoundServerIsToldAsSuchNotAsAMissingMicrophone) {
  auto engine = start_audio_engine(Route{}, shared_, server_);
  ASSERT_TRUE(engine) << engine.error();
  testing::LogCapture log;
  pulse_->kill_server();
  ASSERT_TRUE(
      testing::eventually([&] { return engine->error().has_value(); }, 60s, "the engine's error"));
  EXPECT_EQ(engine->error()->rfind("The microphone stopped: there is no connection to the sound "
                                   "server (",
                                   0),
            0u)
      << *engine->error();
  close_audio_devices(std::move(*engine));

  // The restart finds no server: its sentence says so, and the log says why.
  auto again = start_audio_engine(Route{}, shared_, server_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNoSoundServer);
  EXPECT_TRUE(log.contains(
      "the sound server could not be reached: there is no connection to the sound server ("));
  EXPECT_FALSE(log.contains("the default input could not be read"));
}

class EngineWithMonitorAsDefault : public EngineOnServer {
  std::string extra_script() const override { return "set-default-source call_sink.monitor\n"; }
};

TEST_F(EngineWithMonitorAsDefault, ADefaultSourceThatIsAMonitorIsNoMicrophone) {
  auto engine = start_audio_engine(Route{}, shared_, server_);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "No microphone was found on this computer.");
  EXPECT_EQ(shared_.use_count(), 1);
}

class EngineWithoutOutput : public EngineOnServer {
  // A microphone (a sine source) and no output at all.
  std::string extra_script() const override {
    return "unload-module module-null-sink\n"
           "load-module module-sine-source source_name=sine "
           "source_properties=device.description=Sine\n"
           "set-default-source sine\n";
  }
};

TEST_F(EngineWithoutOutput, FailsTheStartAndClosesTheMicrophoneAgain) {
  testing::LogCapture log;
  auto engine = start_audio_engine(Route{}, shared_, server_);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "No sound output was found to capture the call's audio from.");
  EXPECT_TRUE(log.contains("microphone open: Sine"));
  EXPECT_EQ(shared_.use_count(), 1);  // the thread has closed the microphone and ended
  EXPECT_EQ(client_streams(), 0);
}

TEST_F(EngineOnServer, AServerThatStopsAnsweringAtTheCloseIsLeftBehindWithAWarning) {
  auto engine = start_audio_engine(Route{}, shared_, server_, EngineTimings{10s, 200ms});
  ASSERT_TRUE(engine) << engine.error();
  pulse_->freeze();
  testing::LogCapture log;
  close_audio_devices(std::move(*engine));
  EXPECT_TRUE(
      log.contains("the audio devices did not close within 0.2 s; carrying on without them"));
  // The thread left behind ends by itself once the server answers, letting
  // go of everything it used.
  pulse_->thaw();
  EXPECT_TRUE(testing::eventually([&] { return shared_.use_count() == 1; }, 20s,
                                  "the capture thread to let go", [&] { return users(shared_); }));
}

// A socket that takes connections and never says a word.
class SilentSocket {
 public:
  SilentSocket() {
    path_ = (dir_ / "silent").string();
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
  }
  ~SilentSocket() { close(fd_); }
  bool ok() const { return ok_; }
  std::string address() const { return "unix:" + path_; }

 private:
  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(EngineWithoutAnswer, AServerThatNeverAnswersGivesTheStartsTimeOutText) {
  REQUIRE_DESKTOP();
  SilentSocket silent;
  ASSERT_TRUE(silent.ok());
  auto shared = std::make_shared<AudioShared>();
  auto engine =
      start_audio_engine(Route{}, shared, platform::connect_audio_server(silent.address()),
                         EngineTimings{300ms, 200ms});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "The audio devices did not answer in time.");
  // The thread gives up on its own at the same deadline and lets go.
  EXPECT_TRUE(testing::eventually([&] { return shared.use_count() == 1; }, 10s,
                                  "the capture thread to let go", [&] { return users(shared); }));
}

// ---- the order of the streams' failures ---------------------------------------

// The memory server's devices, whose streams fail when the test says so, as
// the sound server's thread would make them fail.
class FailingServer final : public platform::AudioServer {
 public:
  Result<std::vector<platform::SoundInput>> inputs(platform::Deadline d) override {
    return devices_.inputs(d);
  }
  Result<std::optional<platform::SoundInput>> default_input(platform::Deadline d) override {
    return devices_.default_input(d);
  }
  Result<std::optional<platform::SoundMonitor>> default_monitor(platform::Deadline d) override {
    return devices_.default_monitor(d);
  }
  Result<std::vector<platform::RecordingClient>> microphone_holders(platform::Deadline d) override {
    return devices_.microphone_holders(d);
  }
  Result<std::unique_ptr<platform::CaptureStream>> make_capture(
      const platform::CaptureRequest& request, platform::CaptureSink& sink,
      platform::Deadline) override {
    auto stream = std::make_unique<Stream>(sink);
    std::lock_guard guard(lock_);
    streams_[request.device] = stream.get();
    return std::unique_ptr<platform::CaptureStream>(std::move(stream));
  }

  // Fails the open stream of `device` with `reason`.
  void fail(const std::string& device, const std::string& reason) {
    std::lock_guard guard(lock_);
    Stream* stream = streams_.at(device);
    {
      std::lock_guard stream_guard(stream->lock);
      stream->reason = reason;
    }
    stream->sink.on_failure();
  }

 private:
  struct Stream final : platform::CaptureStream {
    explicit Stream(platform::CaptureSink& s) : sink(s) {}
    Status start(platform::Deadline) override { return {}; }
    std::string failure() const override {
      std::lock_guard guard(lock);
      return reason;
    }
    Status close(platform::Deadline) override { return {}; }
    platform::CaptureSink& sink;
    mutable std::mutex lock;
    std::string reason;
  };

  testing::FakeAudioServer devices_;
  std::mutex lock_;
  std::map<std::string, Stream*> streams_;
};

// A lost server fails both streams, one after the other in either order; the
// engine's thread may wake between the two. The user is told one sentence.
TEST(EngineStreamFailures, ALostServerIsToldForTheMicrophoneWhicheverStreamFailsFirst) {
  const std::string lost = std::string(platform::kNoServer) + " (Connection terminated)";
  struct Case {
    const char* name;
    const char* first;  // the device whose stream fails first
    std::string reason;
    std::string told;
  };
  const Case cases[] = {
      {"the server lost, the computer's sound first", "fake-monitor", lost,
       "The microphone stopped: " + lost},
      {"the server lost, the microphone first", "fake-input", lost,
       "The microphone stopped: " + lost},
      {"the output gone, the server still there", "fake-monitor", "the device went away",
       "The computer's sound stopped: the device went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FailingServer>();
    auto engine = start_audio_engine(Route{}, std::make_shared<AudioShared>(), server);
    ASSERT_TRUE(engine) << engine.error();
    server->fail(c.first, c.reason);
    // The engine takes the first failure alone before the second comes.
    ASSERT_TRUE(testing::eventually([&] { return engine->error().has_value(); }, 60s,
                                    "the engine's error"));
    if (c.reason == lost) {
      server->fail(std::string(c.first) == "fake-input" ? "fake-monitor" : "fake-input", lost);
    }
    EXPECT_EQ(engine->error(), c.told);
    close_audio_devices(std::move(*engine));
  }
}

}  // namespace
}  // namespace tessavon::audio
