#pragma once
// Reading bytes from a peer as UTF-8 text.

#include <string>
#include <string_view>

namespace tessavon {

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD
// (the way the Unicode standard recommends, so "\xE2\x82" is one U+FFFD).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tessavon
