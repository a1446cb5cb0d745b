#include <chrono>
#include <cmath>
#include <numeric>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "local_asr/decode.hpp"
#include "local_asr/engine.hpp"
#include "local_asr/sound.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/speech_model.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::local_asr {
namespace {

namespace fs = std::filesystem;
using ::tessavon::testing::SpeechModelShape;
using ::tessavon::testing::TempDir;

// One tiny model for the whole program: made once, about 7 MB.
const fs::path& tiny_model() {
  static TempDir* dir = new TempDir();
  static fs::path path = [] {
    auto p = dir->path() / "tiny.bin";
    ::tessavon::testing::write_speech_model(p, SpeechModelShape{});
    return p;
  }();
  return path;
}

std::vector<float> noise(std::size_t n, float level, unsigned seed = 3) {
  std::mt19937 random(seed);
  std::normal_distribution<float> spread(0.0f, level);
  std::vector<float> out(n);
  for (auto& s : out) s = spread(random);
  return out;
}

TEST(SpeechModel, LoadsAndRefusesBrokenFilesWithTheSentence) {
  silence_speech_library();
  EXPECT_TRUE(load_speech_model(tiny_model()).ok());
  TempDir dir;
  std::string whole = ::tessavon::testing::read_file(tiny_model());
  ::tessavon::testing::write_file(dir / "half.bin", whole.substr(0, whole.size() / 2));
  ::tessavon::testing::write_file(dir / "junk.bin", std::string(4'096, '\x07'));
  for (const auto& name : {"missing.bin", "half.bin", "junk.bin"}) {
    auto loaded = load_speech_model(dir / name);
    ASSERT_FALSE(loaded.ok()) << name;
    EXPECT_EQ(loaded.error().rfind("the speech model could not be loaded: ", 0), 0u)
        << loaded.error();
  }
}

TEST(SpeechModel, DecodesWarmsUpAndLooksAtTheLanguage) {
  silence_speech_library();
  auto model = load_speech_model(tiny_model());
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ(end_of_text_token(**model), 50'257);
  auto decoder = make_decoder(*model, 2, 16'000, nullptr);
  ASSERT_TRUE(decoder.ok()) << decoder.error();
  std::lock_guard guard((*decoder)->lock);

  EXPECT_FALSE((*decoder)->decode_once(std::vector<float>(800, 0.0f), std::string("en"), 2, {}));

  auto sound = noise(32'000, 0.05f);
  auto fixed = (*decoder)->decode_once(sound, std::string("de"), 2, {});
  ASSERT_TRUE(fixed);
  EXPECT_FALSE(fixed->language);  // only an automatic decode tells its language
  EXPECT_GE(fixed->no_speech, 0.0f);
  EXPECT_LE(fixed->no_speech, 1.0f);

  std::vector<std::int32_t> prompt{440, 441, 442};
  auto automatic = (*decoder)->decode_once(sound, std::nullopt, 2, prompt);
  ASSERT_TRUE(automatic);
  ASSERT_TRUE(automatic->language);
  EXPECT_EQ(automatic->language->size() >= 2, true);

  auto pairs = (*decoder)->look_language(sound, 2);
  ASSERT_FALSE(pairs.empty());
  float sum = 0;
  for (const auto& [code, p] : pairs) sum += p;
  EXPECT_NEAR(sum, 1.0f, 0.01f);
  EXPECT_EQ(pairs.front().first, "en");
}

TEST(SpeechModel, BothSidesDecodeUnderTheGateAndStop) {
  TempDir dir;
  boost::asio::io_context io;
  auto [sender, items] = make_unbounded_channel<LiveItem>(io.get_executor());
  // Models steered to end each line at once: the decodes stay short however
  // busy the computer is, so both sides finish within the stop's wait.
  SpeechModelShape shape;
  shape.steer_token = 50'257;
  ::tessavon::testing::write_speech_model(dir / "eot.bin", shape);
  auto engine = start_live_engine(std::vector<std::string>{"en", "de"}, dir / "eot.bin",
                                  dir / "eot.bin", dir / "models", std::move(sender));
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_TRUE(fs::exists(dir / "models" / "ggml-silero-v6.2.0.bin"));
  // Real speech on both sides: their decodes take turns at the one gate.
  ::tessavon::testing::LogCapture log;
  auto speech = testing::jfk_samples();
  ASSERT_GT(speech.size(), 160'000u);
  for (std::size_t at = 0; at + 4'000 <= speech.size(); at += 4'000) {
    for (Side side : {Side::You, Side::Others}) {
      feed_engine(*engine, side,
                  Block(speech.begin() + static_cast<std::ptrdiff_t>(at),
                        speech.begin() + static_cast<std::ptrdiff_t>(at + 4'000)));
    }
  }
  // Then 2 s of silence ends the utterance on each side.
  for (int i = 0; i < 8; ++i) {
    for (Side side : {Side::You, Side::Others}) feed_engine(*engine, side, Block(4'000, 0.0f));
  }
  auto decided = [&](const std::string& side) {
    for (const auto& line : log.lines()) {
      if (line.find("live transcript (" + side + "): line 1 from") != std::string::npos ||
          line.find("live transcript (" + side + "): a decode of") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(::tessavon::testing::eventually(
      [&] { return decided("You") && decided("Others"); }, std::chrono::seconds(120),
      "a decided utterance on each side",
      [&] { return fmt::format("You {}, Others {}", decided("You"), decided("Others")); }));
  stop_live_engine(*engine);
  EXPECT_EQ((*engine->skipped)[0].load() + (*engine->skipped)[1].load(), 0u);
}

TEST(SpeechModel, AMissingFastModelFailsTheStart) {
  TempDir dir;
  boost::asio::io_context io;
  auto [sender, items] = make_unbounded_channel<LiveItem>(io.get_executor());
  auto engine = start_live_engine(std::string("en"), dir / "none.bin", std::nullopt, dir.path(),
                                  std::move(sender));
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().rfind("the speech model could not be loaded: ", 0), 0u);
}

TEST(SpeechModel, ASteeredModelThatOnlyEndsGivesNoText) {
  TempDir dir;
  SpeechModelShape shape;
  shape.steer_token = 50'257;  // end of text
  ::tessavon::testing::write_speech_model(dir / "eot.bin", shape);
  silence_speech_library();
  auto model = load_speech_model(dir / "eot.bin");
  ASSERT_TRUE(model.ok());
  auto decoder = make_decoder(*model, 2, 16'000, nullptr);
  ASSERT_TRUE(decoder.ok());
  std::lock_guard guard((*decoder)->lock);
  auto result = (*decoder)->decode_once(noise(32'000, 0.05f), std::string("en"), 2, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "");
}

}  // namespace
}  // namespace tessavon::local_asr
