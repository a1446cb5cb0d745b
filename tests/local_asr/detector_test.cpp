#include "local_asr/detector.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "local_asr/engine.hpp"
#include "local_asr/scripted_decoder.hpp"
#include "local_asr/sound.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::local_asr {
namespace {

namespace fs = std::filesystem;
using ::tessavon::testing::TempDir;
using testing::read_wav;
using testing::ScriptedDecoder;
using testing::to_16k;

struct DetectorRun {
  boost::asio::io_context io;
  std::shared_ptr<ScriptedDecoder> line = ScriptedDecoder::saying("speech");
  std::size_t lines = 0;

  // Feeds `samples` (then 2 s of silence) through a side with the real detector.
  void run(const std::vector<float>& samples, const fs::path& models_dir) {
    auto path = place_detector_model(models_dir);
    ASSERT_TRUE(path.ok()) << path.error();
    auto detector = load_voice_detector(*path);
    ASSERT_TRUE(detector.ok()) << detector.error();
    auto [sender, receiver] = make_unbounded_channel<LiveItem>(io.get_executor());
    auto core = std::make_shared<EngineCore>(Decoders{line, line, nullptr, 50'257, 1}, real_clock(),
                                             std::move(sender));
    LiveSide side(Side::Others, core, std::string("en"), std::move(*detector));
    for (std::size_t at = 0; at < samples.size(); at += 4'000) {
      side.feed(std::span<const float>(samples).subspan(
          at, std::min<std::size_t>(4'000, samples.size() - at)));
    }
    std::vector<float> quiet(4'000, 0.0f);
    for (int i = 0; i < 8; ++i) side.feed(quiet);
    lines = side.lines();
  }
};

TEST(VoiceDetector, FindsTheSpeechOfARealRecording) {
  TempDir dir;
  int rate = 0;
  auto samples = read_wav(fs::path(TESSAVON_TEST_MODELS_DIR) / "jfk.wav", rate);
  ASSERT_EQ(rate, 16'000);
  ASSERT_GT(samples.size(), 160'000u);
  DetectorRun run;
  run.run(samples, dir.path());
  EXPECT_GE(run.lines, 1u);
  for (const auto& call : run.line->calls()) EXPECT_LE(call.samples, 192'000u);
}

TEST(VoiceDetector, FindsSynthesisedSpeech) {
  TempDir dir;
  auto wav = dir / "said.wav";
  auto command =
      "espeak-ng -w '" + wav.string() +
      "' 'The quarterly numbers look good and we ship the release on Friday.' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "espeak-ng is part of scripts/install-deps";
  int rate = 0;
  auto said = read_wav(wav, rate);
  ASSERT_GT(rate, 0);
  auto samples = to_16k(said, rate);
  ASSERT_GT(samples.size(), 16'000u);
  DetectorRun run;
  run.run(samples, dir / "models");
  EXPECT_EQ(run.lines, 1u);
}

TEST(VoiceDetector, HearsNoSpeechInSilenceOrLowNoise) {
  TempDir dir;
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> hiss(16'000 * 8);
  for (auto& s : hiss) s = noise(random);
  std::vector<float> hum(16'000 * 8);
  for (std::size_t i = 0; i < hum.size(); ++i)
    hum[i] = 0.02f * std::sin(2 * M_PI * 50 * i / 16'000.0);
  std::vector<float> silence(16'000 * 8, 0.0f);
  for (const auto* samples : {&hiss, &hum, &silence}) {
    DetectorRun run;
    run.run(*samples, dir.path());
    EXPECT_EQ(run.lines, 0u);
    EXPECT_TRUE(run.line->calls().empty());
  }
}

TEST(VoiceDetector, GivesOneProbabilityPerChunkOfItsBuffer) {
  TempDir dir;
  auto path = place_detector_model(dir.path());
  ASSERT_TRUE(path.ok());
  auto detector = load_voice_detector(*path);
  ASSERT_TRUE(detector.ok());
  auto probabilities = (*detector)->probabilities(std::vector<float>(9'600, 0.0f));
  ASSERT_TRUE(probabilities);
  EXPECT_EQ(probabilities->size(), 19u);
}

TEST(VoiceDetectorFile, IsWrittenWhenMissingOrDamagedAndLeftWhenRight) {
  TempDir dir;
  auto models = dir / "deep" / "models";
  auto path = place_detector_model(models);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, models / "ggml-silero-v6.2.0.bin");
  EXPECT_EQ(fs::file_size(*path), 885'098u);
  EXPECT_FALSE(fs::exists(models / "ggml-silero-v6.2.0.bin.part"));
  auto written = fs::last_write_time(*path);

  ASSERT_TRUE(place_detector_model(models).ok());
  EXPECT_EQ(fs::last_write_time(*path), written);

  // Same size, one byte flipped: rewritten, and it loads.
  std::string bytes = ::tessavon::testing::read_file(*path);
  bytes[bytes.size() / 2] ^= 0x5a;
  ::tessavon::testing::write_file(*path, bytes);
  ASSERT_TRUE(place_detector_model(models).ok());
  auto carried = carried_detector_model();
  EXPECT_EQ(::tessavon::testing::read_file(*path),
            std::string(reinterpret_cast<const char*>(carried.data()), carried.size()));
  EXPECT_TRUE(load_voice_detector(*path).ok());
}

TEST(VoiceDetectorFile, ABrokenFileIsRefusedNotFatal) {
  TempDir dir;
  ::tessavon::testing::write_file(dir / "broken.bin", std::string(1'000, 'x'));
  auto loaded = load_voice_detector(dir / "broken.bin");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind("the voice detector could not be loaded: ", 0), 0u);
}

}  // namespace
}  // namespace tessavon::local_asr
