#pragma once
// Texts from a peer longer than the program keeps: each is what is kept
// (exactly `limit` characters) followed by what is cut, with characters of
// every UTF-8 length on either side of the cut.

#include <cstddef>
#include <string>
#include <vector>

namespace tessavon::testing {

struct LongText {
  std::string kept;  // the first `limit` characters
  std::string rest;  // what follows them
  std::string text() const { return kept + rest; }
  // What the program keeps of it.
  std::string cut() const { return kept + "\u2026"; }
};

inline std::vector<LongText> long_texts(std::size_t limit) {
  const auto repeated = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  return {
      {std::string(limit, 'a'), "b"},
      {std::string(limit - 1, 'a') + "\u00e9", "\u00e9"},
      {repeated("\u20ac", limit), "\u20ac\u20ac"},
      {std::string(limit - 1, 'a') + "\U0001F600", "\U0001F600 and the rest"},
      {repeated("\u4f1a", limit / 2) + std::string(limit - limit / 2, 'x'),
       "\u00e9" + std::string(5 << 20, 'y')},
  };
}

}  // namespace tessavon::testing
