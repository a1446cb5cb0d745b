#pragma once
// Unicode helpers for texts read from files and peers.

#include <string>
#include <string_view>

namespace tessavon {

// Removes every character with the Unicode White_Space property from both
// ends of a UTF-8 text. Bytes that are not valid UTF-8 are kept as they are.
std::string_view trim_unicode(std::string_view text);

// Gives the text with each invalid UTF-8 sequence replaced by U+FFFD, so that
// it can be written as JSON without failing.
std::string valid_utf8(std::string_view text);

// The first `max_chars` characters of a UTF-8 text, made valid as
// `valid_utf8` does, with "…" after them when anything was cut; only the part
// kept is read, so a text of any size costs its first characters.
std::string cut_text(std::string_view text, std::size_t max_chars);

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The code points of a UTF-8 text; each invalid byte gives U+FFFD.
std::u32string code_points(std::string_view text);

// The UTF-8 text of `points`.
std::string utf8_text(std::u32string_view points);

// The text with every character lower-cased by its Unicode simple case
// mapping (so "ÄRGER" gives "ärger"); invalid bytes become U+FFFD.
std::string lower_text(std::string_view text);

// The letters and digits of the text (Unicode alphabetic and numeric
// characters), each lower-cased; everything else is dropped.
std::string alnum_lower(std::string_view text);

}  // namespace tessavon
