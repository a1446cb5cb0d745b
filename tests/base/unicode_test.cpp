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

}  // namespace
}  // namespace tessavon
