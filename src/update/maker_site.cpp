#include "update/maker_site.hpp"

#include <algorithm>

#include "base/web_origin.hpp"
#include "build_config.hpp"

namespace tessavon::update {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

constexpr std::size_t kMostVisited = 3;

}  // namespace

std::string maker_origin() {
  return std::string("https://") + build::kMakerDomain;
}

std::string maker_download_page() {
  return maker_origin() + "/download";
}

std::string manifest_address() {
  return maker_origin() + "/desktop/latest-linux.json";
}

bool is_maker_page(std::string_view url) {
  auto parsed = parse_web_address(url);
  if (!parsed) return false;
  if (lower_ascii(parsed->scheme()) != "https") return false;
  if (parsed->host_type() != boost::urls::host_type::name) return false;
  // A percent-encoded host keeps its "%" here and so is never the maker's.
  if (lower_ascii(parsed->encoded_host()) != build::kMakerDomain) return false;
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    const bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!port.empty() && (!digits || parsed->port_number() != 443)) return false;
  }
  if (parsed->has_userinfo() && (!parsed->encoded_user().empty() || parsed->has_password())) {
    return false;
  }
  return true;
}

std::optional<std::string> update_redirect_policy(const std::vector<std::string>& visited,
                                                  std::string_view next) {
  if (visited.size() <= kMostVisited && is_maker_page(next)) return std::nullopt;
  return "a redirect away from " + maker_origin() + ", or too many";
}

}  // namespace tessavon::update
