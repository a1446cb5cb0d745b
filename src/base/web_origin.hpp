#pragma once
// Origins as a browser compares them: the scheme and host in lower case and
// the scheme's default port left out, so that "HTTPS://App.Example:443/x"
// and "https://app.example" are the same origin. Every place that compares
// an origin goes through here.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace tessavon {

// `url` parsed as an address (a fragment allowed), its host read as a browser reads it. Boost.URL
// ends a host at the end of an IPv4 address and takes what follows for the path, so that
// "https://203.0.113.5.example/x" would name the host 203.0.113.5: here that whole name is the
// host. None when `url` does not parse, or when its host is followed by anything but a port, "/",
// "?", "#" or its end and no name reads it right ("http://[::1]x/", "http://1.2.3.4:80.x/",
// "http://1.2.3.4.5/", whose last part is a number a browser takes for a broken address). Every
// place that reads the parts of an address parses it here.
std::optional<boost::urls::url> parse_web_address(std::string_view url);

// `reference` (a whole address, "//host/path", a path or a query) resolved against `base` as a
// browser resolves it, a host it names read as `parse_web_address` reads one; none when it does
// not parse.
std::optional<boost::urls::url> resolve_web_reference(boost::urls::url_view base,
                                                      std::string_view reference);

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
