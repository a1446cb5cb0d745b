#include "local_asr/decode.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "local_asr/scripted_decoder.hpp"

namespace tessavon::local_asr {
namespace {

using testing::ScriptedDecoder;

std::chrono::steady_clock::time_point no_time() {
  return {};
}

TEST(AudioContext, CoversTheBufferRoundedToSixtyFour) {
  const std::pair<std::size_t, int> cases[] = {
      {16'000 * 10, 640},  // 500 frames + 191 = 691, down to 640
      {24'000, 256},       // 1.5 s: 75 + 191 = 266, down to 256
      {16'000 * 31, 1'500}, {16'000 * 30, 1'500}, {1'600, 192},
  };
  for (const auto& [samples, context] : cases)
    EXPECT_EQ(audio_context_for(samples), context) << samples;
}

TEST(ChooseLanguage, SumsAllowedCodesWithHindiAsUrdu) {
  LanguagePolicy ar_en{{"ar", "en"}, {}, 3'000};
  EXPECT_EQ(choose_language(ar_en, {{"de", 0.7f}, {"en", 0.2f}, {"ar", 0.1f}}), "en");
  LanguagePolicy any;
  EXPECT_EQ(choose_language(any, {{"hi", 0.3f}, {"ur", 0.25f}, {"en", 0.45f}}), "ur");
  EXPECT_EQ(choose_language(ar_en, {{"de", 0.9f}}), std::nullopt);
  EXPECT_EQ(choose_language(any, {}), std::nullopt);
  LanguagePolicy hindi_only{{"hi"}, {}, 3'000};
  EXPECT_EQ(choose_language(hindi_only, {{"hi", 0.9f}}), std::nullopt);  // "hi" is taken as "ur"
}

TEST(LanguageVotes, LongLinesVoteShortOnesOnlyFirst) {
  LanguagePolicy policy{{}, {}, 3'000};
  EXPECT_EQ(vote_language(policy, "de", 2'000), "de");  // the first vote counts even when short
  EXPECT_EQ(vote_language(policy, "en", 2'000), std::nullopt);  // a second short one does not
  ASSERT_EQ(policy.votes.size(), 1u);
  EXPECT_EQ(vote_language(policy, "en", 3'000), "en");  // 2,000 de vs 3,000 en
  EXPECT_EQ(most_voted_language(policy.votes), "en");
  EXPECT_EQ(vote_language(policy, "hi", 9'000), "ur");
  EXPECT_EQ(vote_language(policy, std::nullopt, 9'000), std::nullopt);
  LanguagePolicy en_only{{"en"}, {}, 3'000};
  EXPECT_EQ(vote_language(en_only, "de", 9'000), std::nullopt);
  EXPECT_TRUE(en_only.votes.empty());
  // Of equal totals the later vote wins.
  EXPECT_EQ(most_voted_language({{"en", 5}, {"de", 5}}), "de");
}

TEST(LanguageVotes, AChangeOfTheMostVotedLanguageIsReported) {
  LanguagePolicy policy{{}, {{"en", 4'000}}, 3'000};
  EXPECT_EQ(vote_language(policy, "de", 3'500), std::nullopt);
  EXPECT_EQ(vote_language(policy, "de", 3'500), "de");
}

TEST(Prompt, LastSixtyFourOrdinaryTokensUnlessTheTextLooped) {
  DecodeResult plain;
  plain.text = "a fine line";
  for (int i = 0; i < 100; ++i)
    plain.tokens.push_back(i % 2 ? 50'257 + i : i);  // every other special
  auto prompt = next_prompt(plain, 50'257);
  ASSERT_EQ(prompt.size(), 50u);
  EXPECT_EQ(prompt.front(), 0);
  for (int i = 0; i < 200; ++i) plain.tokens.push_back(i);
  prompt = next_prompt(plain, 50'257);
  ASSERT_EQ(prompt.size(), 64u);
  EXPECT_EQ(prompt.back(), 199);

  DecodeResult looped;
  looped.text = "yes yes yes yes yes yes";
  looped.tokens = {1, 2, 3};
  EXPECT_TRUE(next_prompt(looped, 50'257).empty());
}

struct LineFixture {
  std::shared_ptr<ScriptedDecoder> line = ScriptedDecoder::saying("hello");
  std::shared_ptr<ScriptedDecoder> quick = ScriptedDecoder::saying("hello");
  Decoders decoders() { return Decoders{line, line, quick, 50'257, 2}; }
  std::vector<float> samples = std::vector<float>(32'000, 0.1f);
};

TEST(DecodeLine, AShortLineUsesTheVotedLanguageWithoutALook) {
  LineFixture f;
  LanguagePolicy policy{{}, {{"en", 40'000}, {"de", 5'000}}, 3'000};
  auto decoded = decode_line(f.decoders(), std::nullopt, &policy, f.samples, 2'000, {}, no_time);
  ASSERT_EQ(f.line->calls().size(), 1u);
  EXPECT_EQ(f.line->calls()[0].language, "en");
  EXPECT_EQ(f.line->looks() + f.quick->looks(), 0);
  EXPECT_EQ(decoded.language, "en");
}

TEST(DecodeLine, ALongLineIsCheckedByTheQuickLookThenTheFullOne) {
  LineFixture f;
  LanguagePolicy policy{{}, {{"en", 40'000}}, 3'000};
  f.quick->set_look({{"en", 0.8f}, {"de", 0.2f}});
  decode_line(f.decoders(), std::nullopt, &policy, f.samples, 3'000, {}, no_time);
  EXPECT_EQ(f.quick->looks(), 1);
  EXPECT_EQ(f.line->looks(), 0);
  EXPECT_EQ(f.line->calls().back().language, "en");

  f.quick->set_look({{"de", 0.8f}});
  f.line->set_look({{"fr", 0.6f}, {"de", 0.4f}});
  auto decoded = decode_line(f.decoders(), std::nullopt, &policy, f.samples, 3'000, {}, no_time);
  EXPECT_EQ(f.line->looks(), 1);
  EXPECT_EQ(f.line->calls().back().language, "fr");
  EXPECT_EQ(decoded.language, "fr");
}

TEST(DecodeLine, WithoutAChoiceFallsBackToTheFirstAllowedOrAutomatic) {
  LineFixture f;
  LanguagePolicy allowed{{"ar", "en"}, {}, 3'000};
  decode_line(f.decoders(), std::nullopt, &allowed, f.samples, 5'000, {}, no_time);
  EXPECT_EQ(f.line->calls().back().language, "ar");
  LanguagePolicy any;
  decode_line(f.decoders(), std::nullopt, &any, f.samples, 5'000, {}, no_time);
  EXPECT_EQ(f.line->calls().back().language, std::nullopt);
}

TEST(DecodeLine, DetectedHindiIsDecodedAgainAsUrdu) {
  LineFixture f;
  f.line = std::make_shared<ScriptedDecoder>([](const testing::DecodeCall& call) {
    DecodeResult r;
    r.text = call.language ? "urdu text" : "hindi text";
    if (!call.language) r.language = "hi";
    return r;
  });
  LanguagePolicy any;
  auto decoded = decode_line(f.decoders(), std::nullopt, &any, f.samples, 5'000, {}, no_time);
  ASSERT_EQ(f.line->calls().size(), 2u);
  EXPECT_EQ(f.line->calls()[1].language, "ur");
  EXPECT_EQ(decoded.result->text, "urdu text");
  EXPECT_EQ(decoded.language, "ur");
  EXPECT_TRUE(decoded.again.has_value());
}

TEST(DecodeLine, AFixedLanguageNeverLooksAndCarriesThePrompt) {
  LineFixture f;
  std::vector<std::int32_t> prompt{7, 8, 9};
  auto decoded =
      decode_line(f.decoders(), std::string("de"), nullptr, f.samples, 9'000, prompt, no_time);
  ASSERT_EQ(f.line->calls().size(), 1u);
  EXPECT_EQ(f.line->calls()[0].language, "de");
  EXPECT_EQ(f.line->calls()[0].prompt, prompt);
  EXPECT_EQ(f.line->looks() + f.quick->looks(), 0);
  EXPECT_EQ(decoded.language, "de");
}

}  // namespace
}  // namespace tessavon::local_asr
