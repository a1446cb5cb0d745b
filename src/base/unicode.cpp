#include "base/unicode.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace tessavon {
namespace {

// The 25 code points of the White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) {
  for (char32_t w : kWhiteSpace) {
    if (w == c) return true;
  }
  return false;
}

struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes one UTF-8 sequence at the start of `s`; none when it is invalid
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Decoded> decode(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t code;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, len};
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto d = decode(s.substr(s.size() - len));
    if (d && d->length == len) return is_white_space(d->code) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (true) {
    auto d = decode(text);
    if (!d || !is_white_space(d->code)) break;
    text.remove_prefix(d->length);
  }
  while (std::size_t len = trailing_space_length(text)) text.remove_suffix(len);
  return text;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (auto d = decode(text)) {
      out.append(text.substr(0, d->length));
      text.remove_prefix(d->length);
    } else {
      out.append("\xEF\xBF\xBD");
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace tessavon
