#include "local_asr/text.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tessavon::local_asr {
namespace {

struct CleanCase {
  std::string in;
  std::uint32_t voiced_ms;
  float no_speech;
  std::optional<std::string> out;
};

TEST(CleanDecodedText, FollowsEveryRuleInOrder) {
  const CleanCase cases[] = {
      {"[Music] Hello (laughs) there *applause*", 2000, 0.1f, "Hello there"},
      {"Hello]", 2000, 0.1f, "Hello]"},
      {"a [b", 2000, 0.1f, "a"},
      {"[a [b] c] d", 2000, 0.1f, "d"},
      {"Hello) (world", 2000, 0.1f, "Hello)"},
      {"*a* b *c", 2000, 0.1f, "b"},
      {"the the the the the", 2000, 0.1f, "the the the"},
      {"go on go on go on go on", 2000, 0.1f, "go on go on go on"},
      {"a b a b a b", 2000, 0.1f, "a b a b a b"},
      {"Yes. yes, YES! yes", 2000, 0.1f, "Yes. Yes. Yes."},
      {"- Hello", 2000, 0.1f, "Hello"},
      {"\u2014\u2013- Hello", 2000, 0.1f, "Hello"},
      {"\u2013 \u2013", 2000, 0.1f, std::nullopt},
      {"...", 2000, 0.1f, std::nullopt},
      {"", 2000, 0.1f, std::nullopt},
      {"[Music]", 2000, 0.1f, std::nullopt},
      {"  many\u00a0\u3000spaces\n\there  ", 2000, 0.1f, "many spaces here"},
      {"Thank you.", 400, 0.1f, std::nullopt},
      {"Thank you.", 800, 0.1f, "Thank you."},
      {"Thank you so much for watching!", 500, 0.1f, std::nullopt},
      {"thanks for watching...", 599, 0.1f, std::nullopt},
      {"Bye", 599, 0.1f, std::nullopt},
      {"Bye", 600, 0.1f, "Bye"},
      {"Bye now", 300, 0.1f, "Bye now"},
      {"Subtitles by the Amara.org community", 500, 0.1f, std::nullopt},
      {"  subtitles by the amara.org community...", 599, 0.1f, std::nullopt},
      {"Subtitles by the Amara.org community", 600, 0.1f, "Subtitles by the Amara.org community"},
      {"Subtitles by the Amara.org community of volunteers", 300, 0.1f,
       "Subtitles by the Amara.org community of volunteers"},
      {"Hello", 2000, 0.61f, std::nullopt},
      {"Hello", 2000, 0.6f, "Hello"},
      // Letters of other scripts count; their marks are kept.
      {"\u0928\u092e\u0938\u094d\u0924\u0947", 2000, 0.1f, "\u0928\u092e\u0938\u094d\u0924\u0947"},
      {"42", 2000, 0.1f, "42"},
      {"\u00df", 2000, 0.1f, "\u00df"},
      // Broken bytes are replaced, never passed on or fatal.
      {"ok \xe2\x82", 2000, 0.1f, "ok \ufffd"},
      {"\xff\xfe", 2000, 0.1f, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_decoded_text(c.in, c.voiced_ms, c.no_speech), c.out)
        << "'" << c.in << "' " << c.voiced_ms << " ms";
  }
}

TEST(CollapseRepeats, CutsRunsOfOneToFourWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"a a a", "a a a"},
      {"a a a a", "a a a"},
      {"x a b c d a b c d a b c d a b c d y", "x a b c d a b c d a b c d y"},
      {"a b c d e a b c d e a b c d e a b c d e", "a b c d e a b c d e a b c d e a b c d e"},
      {"  spaced   out  ", "spaced out"},
      {"Hi HI hi, hi! there there there there", "Hi Hi Hi there there there"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(collapse_repeats(in), out) << in;
}

TEST(CollapseRepeats, StaysQuickOnLongInput) {
  std::string text;
  for (int i = 0; i < 10'000; ++i) text += "w" + std::to_string(i % 7) + " ";
  EXPECT_EQ(collapse_repeats(text).size() + 1, text.size());
  std::string same;
  for (int i = 0; i < 10'000; ++i) same += "la ";
  EXPECT_EQ(collapse_repeats(same), "la la la");
}

TEST(TextForms, LowerCaseLettersAndDigits) {
  EXPECT_EQ(comparison_form("Hello, World! 42"), "helloworld42");
  EXPECT_EQ(comparison_form("Stra\u00dfe"), "stra\u00dfe");
  EXPECT_EQ(comparison_form("\u0130"), "i\u0307");  // the full mapping of capital dotted I
  EXPECT_EQ(comparison_form("\u0915\u093f"), "\u0915\u093f");  // a vowel sign is alphabetic
  EXPECT_EQ(comparison_form("\xc3"), "");
  EXPECT_EQ(phrase_form("  Thank you...  "), "thank you");
  EXPECT_EQ(phrase_form("Thank-you!"), "thankyou");
  EXPECT_EQ(phrase_form("a.b."), "a.b");
}

}  // namespace
}  // namespace tessavon::local_asr
