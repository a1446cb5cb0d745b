#include "base/utf8_lossy.hpp"

#include <gtest/gtest.h>

namespace tessavon {
namespace {

TEST(DecodeUtf8Lossy, OneReplacementForEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xE2\x82z", "a" + r + "z"},            // a cut three-byte form: one
      {"\xF0\x9F\x98", r},                      // a cut four-byte form at the end: one
      {"\xC0\xAF", r + r},                      // an overlong lead and its follower: two
      {"\xED\xA0\x80", r + r + r},              // a surrogate: three
      {"\x80\x80", r + r},                      // lone continuation bytes
      {"\xF4\x90\x80\x80", r + r + r + r},      // past U+10FFFF
      {"ok \xE2\x82 end", "ok " + r + " end"},  // as a service body may hold
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
}

}  // namespace
}  // namespace tessavon
