#pragma once
// Origins as a browser compares them: the scheme and host in lower case and
// the scheme's default port left out, so that "HTTPS://App.Example:443/x"
// and "https://app.example" are the same origin. Every place that compares
// an origin goes through here.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tessavon {

// "scheme://host[:port]" of `url` (an IPv6 host as `ipv6_host` writes it); none when `url` does not
// parse or has no host (about:blank, data:, a bare path), which a browser treats as an opaque
// origin that equals nothing.
std::optional<std::string> web_origin(std::string_view url);

// Whether `a` and `b` have the same origin; false when either is opaque.
bool same_origin(std::string_view a, std::string_view b);

// The host of an address that names the IPv6 address `bytes` (network
// order), as a browser writes it: in brackets, each group in lower-case hex
// without leading zeros, the first longest run of two or more zero groups
// as "::" (so "[0:0:0:0:0:0:0:1]" is "[::1]").
std::string ipv6_host(const std::array<unsigned char, 16>& bytes);

}  // namespace tessavon
