#pragma once
// Origins as a browser compares them: the scheme and host in lower case and
// the scheme's default port left out, so that "HTTPS://App.Example:443/x"
// and "https://app.example" are the same origin. Every place that compares
// an origin goes through here.

#include <optional>
#include <string>
#include <string_view>

namespace tessavon {

// "scheme://host[:port]" of `url`; none when `url` does not parse or has no
// host (about:blank, data:, a bare path), which a browser treats as an
// opaque origin that equals nothing.
std::optional<std::string> web_origin(std::string_view url);

// Whether `a` and `b` have the same origin; false when either is opaque.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace tessavon
