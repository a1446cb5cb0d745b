#include "base/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessavon {
namespace {

TEST(ParseStrict, AcceptsOneValueWithJsonWhiteSpaceAround) {
  for (const char* text : {"{}", " {\"a\":[1,{\"b\":null}]}\r\n\t ", "[]", "\"x\"", "3"}) {
    EXPECT_TRUE(parse_strict(text).has_value()) << text;
  }
}

TEST(ParseStrict, RefusesWhatBreaksTheRules) {
  for (const char* text : {
           "",                           // nothing
           "{} x",                       // trailing text
           "{}{}",                       // two values
           "{\"a\":1,\"a\":1}",          // a key twice
           "{\"o\":{\"k\":1,\"k\":2}}",  // a key twice, nested
           "{\"s\":\"\xff\"}",           // invalid UTF-8
           "{\"a\":1,}",                 // trailing comma
           "{} \u00a0",                  // no-break space is not JSON white space
       }) {
    EXPECT_FALSE(parse_strict(text).has_value()) << text;
  }
}

TEST(ParseStrict, KeepsTheSameKeyInSiblingObjects) {
  auto v = parse_strict(R"([{"k":1},{"k":2}])");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[1]["k"], 2);
}

TEST(JsonDepth, CountsNestingOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"3", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "{{{{"])", 1, true},      // brackets inside strings
      {R"(["\"[[", "\\", [[]]])", 3, true},  // escaped quotes and backslashes
      {R"(["\\", [[[]]]])", 3, false},
      {"[[]][[]][[]]", 2, true},  // depth goes down again
      {"]]]][[", 2, true},        // stray closers do not lend depth
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text << " " << c.limit;
  }
  // Far deeper than any recursion could walk, read at once.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_FALSE(json_depth_within(deep, 64));
  EXPECT_TRUE(json_depth_within(deep, 1'000'000));
}

TEST(JsonNumbers, ReadOnlyWholeNumbersThatFit) {
  auto v = *parse_strict(
      R"([0, 3, -1, 2.5, 1e3, "3", null, 18446744073709551615, 18446744073709551616,
          -9223372036854775808, 9223372036854775808])");
  EXPECT_EQ(json_u64(v[0]), 0u);
  EXPECT_EQ(json_u64(v[1]), 3u);
  for (int i : {2, 3, 4, 5, 6, 8}) EXPECT_FALSE(json_u64(v[i])) << i;
  EXPECT_EQ(json_u64(v[7]), UINT64_MAX);
  EXPECT_EQ(json_i64(v[2]), -1);
  EXPECT_EQ(json_i64(v[9]), INT64_MIN);
  EXPECT_FALSE(json_i64(v[10]));
  EXPECT_FALSE(json_i64(v[3]));
}

}  // namespace
}  // namespace tessavon
