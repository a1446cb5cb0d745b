#include "base/web_origin.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace tessavon {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Whether `name` may stand as a registered name: unreserved characters and
// sub-delimiters, and at least one of them (an escape is refused rather than
// decoded, as a host with one is by `web_origin`).
bool reg_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

// Whether the last label of `name` (a dot at its end left out) is a number,
// decimal or "0x" hexadecimal: a browser then reads the name as an IPv4
// address, and one with more than four parts as none.
bool ends_in_a_number(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  const auto dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last.empty()) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::all_of(last.begin(), last.end(), digit)) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  last.remove_prefix(2);
  return std::all_of(last.begin(), last.end(), [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::optional<boost::urls::url> parse_web_address(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  // After an authority, a path is empty or starts with "/".
  const auto path = parsed->encoded_path();
  if (!parsed->has_authority() || path.empty() || path.front() == '/') {
    return boost::urls::url(*parsed);
  }
  // The host ended early. Only an IPv4 address at the start of a longer name
  // reads right: as that name, up to its port or the end of the authority.
  if (parsed->host_type() != boost::urls::host_type::ipv4 || parsed->has_port())
    return std::nullopt;
  const auto start = static_cast<std::size_t>(parsed->encoded_host().data() - url.data());
  const auto end = std::min(url.find_first_of(":/?#", start), url.size());
  const std::string_view name = url.substr(start, end - start);
  if (!reg_name(name) || ends_in_a_number(name)) return std::nullopt;
  // The address with a stand-in name parses as it should; then the name goes in.
  const std::string stand_in =
      std::string(url.substr(0, start)) + "host" + std::string(url.substr(end));
  auto reread = boost::urls::parse_uri(stand_in);
  if (!reread || reread->host_type() != boost::urls::host_type::name) return std::nullopt;
  const auto reread_path = reread->encoded_path();
  if (!reread_path.empty() && reread_path.front() != '/') return std::nullopt;
  boost::urls::url out(*reread);
  out.set_encoded_host_name(name);
  return out;
}

std::optional<boost::urls::url> resolve_web_reference(boost::urls::url_view base,
                                                      std::string_view reference) {
  auto parsed = boost::urls::parse_uri_reference(reference);
  if (!parsed) return std::nullopt;
  boost::urls::url whole(*parsed);
  if (parsed->has_authority()) {
    // A host of its own, read whole: "//host/x" takes the base's scheme.
    const std::string absolute = parsed->has_scheme()
                                     ? std::string(reference)
                                     : std::string(base.scheme()) + ":" + std::string(reference);
    auto address = parse_web_address(absolute);
    if (!address) return std::nullopt;
    whole = std::move(*address);
  }
  boost::urls::url out;
  if (!boost::urls::resolve(base, whole, out)) return std::nullopt;
  return out;
}

std::optional<std::string> web_origin(std::string_view url) {
  auto parsed = parse_web_address(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const auto& u = *parsed;
  // A host written with %-escapes is not one a browser would show; refuse it
  // rather than guess how it decodes.
  const auto host = u.encoded_host();
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  std::string origin =
      lower_ascii(u.scheme()) + "://" +
      (u.host_type() == boost::urls::host_type::ipv6 ? ipv6_host(u.host_ipv6_address().to_bytes())
                                                     : lower_ascii(host));
  std::string_view port = u.port();
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!port.empty()) {
    unsigned long number = 0;
    for (char c : port) number = number * 10 + static_cast<unsigned long>(c - '0');
    if (port.size() > 5 || number > 65535) return std::nullopt;
    if (port != default_port(lower_ascii(u.scheme()))) origin += ":" + std::string(port);
  }
  return origin;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto left = web_origin(a);
  auto right = web_origin(b);
  return left && right && *left == *right;
}

std::string ipv6_host(const std::array<unsigned char, 16>& bytes) {
  constexpr int kGroups = 8;
  unsigned groups[kGroups];
  for (int i = 0; i < kGroups; ++i) groups[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  // The first longest run of zero groups, when it is two or more long.
  int run_start = -1;
  int run_length = 1;
  for (int i = 0; i < kGroups;) {
    int end = i;
    while (end < kGroups && groups[end] == 0) ++end;
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < kGroups; ++i) {
    if (i == run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xf;
      if (digit == 0 && !digits && shift > 0) continue;
      digits = true;
      out += kHex[digit];
    }
    if (i != kGroups - 1) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace tessavon
