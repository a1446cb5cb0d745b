#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace tessavon {
namespace {

TEST(TrimUnicode, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {" a b ", "a b"},
      {"\u3000https://h.example\u00A0", "https://h.example"},
      {"\u2028\u205F\u0085x\u1680\u200A", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
      {"x\xff ", "x\xff"},     // invalid bytes stay, spaces around them go
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(ValidUtf8, ReplacesEachBrokenSequenceAndKeepsTheRest) {
  EXPECT_EQ(valid_utf8("caf\u00e9 \U0001F600"), "caf\u00e9 \U0001F600");
  EXPECT_EQ(valid_utf8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(valid_utf8("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong "/"
  EXPECT_EQ(valid_utf8("end\xe2\x82"), "end\uFFFD\uFFFD");      // cut short
}

TEST(CutText, KeepsTheFirstCharactersWholeAndMarksACut) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"\u00e9\u20ac\U0001F600", 3, "\u00e9\u20ac\U0001F600"},
      {"\u00e9\u20ac\U0001F600x", 3, "\u00e9\u20ac\U0001F600\u2026"},
      {"ab\U0001F600", 2, "ab\u2026"},
      {"a\xffzz", 3, "a\uFFFDz\u2026"},  // each invalid byte is one character
      {"end\xe2\x82", 4, "end\uFFFD\u2026"},
      {"abc", 0, "\u2026"},
  };
  for (const auto& c : cases) {
    const std::string out = cut_text(c.in, c.max);
    EXPECT_EQ(out, c.out) << c.in << " / " << c.max;
    EXPECT_EQ(valid_utf8(out), out) << c.in << " / " << c.max;
  }
  // A text of any size: only its start is read.
  const std::string huge(64 << 20, 'x');
  EXPECT_EQ(cut_text(huge, 2), "xx\u2026");
}

TEST(LowerText, LowerCasesEveryScriptAndKeepsWhatHasNoCase) {
  EXPECT_EQ(lower_text("Microsoft TEAMS"), "microsoft teams");
  EXPECT_EQ(lower_text("\u00C4RGER \u0394\u0395\u039B\u03A4\u0391 \u0416"),
            "\u00E4rger \u03B4\u03B5\u03BB\u03C4\u03B1 \u0436");
  EXPECT_EQ(lower_text("\u4F1A\u8BAE 123 -#"), "\u4F1A\u8BAE 123 -#");
  EXPECT_EQ(lower_text("A\xff"
                       "B"),
            "a\uFFFDb");
}

TEST(AlnumLower, KeepsOnlyLettersAndDigitsInLowerCase) {
  EXPECT_EQ(alnum_lower("Zoom.us/j/123-456"), "zoomusj123456");
  EXPECT_EQ(alnum_lower("\u00C9quipe \u00AB\u00A0Caf\u00E9\u00A0\u00BB \u0663"),
            "\u00E9quipecaf\u00E9\u0663");
  EXPECT_EQ(alnum_lower("\u4F1A\u8BAE!"), "\u4F1A\u8BAE");
  EXPECT_EQ(alnum_lower(" -_/. "), "");
}

}  // namespace
}  // namespace tessavon
