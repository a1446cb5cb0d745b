#include "base/web_origin.hpp"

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

}  // namespace

std::optional<std::string> web_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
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
