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

}  // namespace tessavon
