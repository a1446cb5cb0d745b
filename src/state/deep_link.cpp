#include "state/deep_link.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/web_origin.hpp"

namespace tessavon {
namespace {

constexpr std::string_view kSignInPrefix = "tessavon://auth/finish#c=";
constexpr std::string_view kConnectPrefix = "tessavon://connect/finish?provider=";
constexpr std::size_t kMaxCodeBytes = 4096;
constexpr std::array<std::string_view, 6> kProviders = {"hubspot", "microsoft", "pipedrive",
                                                        "zoho",    "google",    "zoom"};

auto deep_link_logger() {
  static auto log = log::get("deep_link");
  return log;
}

// Exactly two dots and three non-empty parts of link-token bytes.
bool is_sign_in_code(std::string_view code) {
  if (code.size() > kMaxCodeBytes) return false;
  if (std::count(code.begin(), code.end(), '.') != 2) return false;
  std::size_t first = code.find('.');
  std::size_t second = code.find('.', first + 1);
  std::string_view parts[] = {code.substr(0, first), code.substr(first + 1, second - first - 1),
                              code.substr(second + 1)};
  return std::all_of(std::begin(parts), std::end(parts),
                     [](std::string_view part) { return !part.empty() && is_link_token(part); });
}

std::string without_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

}  // namespace

bool is_link_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<ConnectLink> parse_connect_link(std::string_view link) {
  if (!link.starts_with(kConnectPrefix)) return std::nullopt;
  std::string_view rest = link.substr(kConnectPrefix.size());
  std::size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view provider = rest.substr(0, hash);
  if (std::find(kProviders.begin(), kProviders.end(), provider) == kProviders.end()) {
    return std::nullopt;
  }
  std::string_view after = rest.substr(hash + 1);
  if (!after.starts_with("t=")) return std::nullopt;
  std::string_view token = after.substr(2);
  if (token.size() < 16 || token.size() > 128 || !is_link_token(token)) return std::nullopt;
  return ConnectLink{std::string(provider), std::string(token)};
}

std::optional<std::string> LinkTaker::take_link(std::string_view origin, std::string_view link) {
  const std::string base = without_trailing_slashes(origin);
  std::string kind;
  std::string address;
  if (auto connect = parse_connect_link(link)) {
    kind = "the " + connect->provider + " connection";
    address = base + "/connect/finish?provider=" + connect->provider + "#t=" + connect->token;
  } else if (link.size() >= kSignInPrefix.size() && link.starts_with(kSignInPrefix) &&
             is_sign_in_code(link.substr(kSignInPrefix.size()))) {
    kind = "a sign-in";
    address = base + "/auth/desktop/finish#c=" + std::string(link.substr(kSignInPrefix.size()));
  } else {
    deep_link_logger()->warn("refused a tessavon link this app does not take");
    return std::nullopt;
  }

  const auto now = clock_.mono();
  bool again = false;
  {
    std::lock_guard guard(lock_);
    if (last_ && last_->address == address &&
        std::chrono::duration_cast<std::chrono::seconds>(now - last_->at).count() <= 4) {
      again = true;
    } else {
      last_ = LastLink{address, now};
    }
  }
  if (again) {
    deep_link_logger()->info("the link of {} came again within seconds, so it is taken once", kind);
    return std::nullopt;
  }
  deep_link_logger()->info("{} finishes in the app", kind);
  return address;
}

LinkTaker& process_link_taker() {
  static LinkTaker taker;
  return taker;
}

std::optional<std::string> scheme_link(std::string_view argument) {
  auto url = parse_web_address(argument);
  if (!url) return std::nullopt;
  std::string scheme(url->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "tessavon") return std::nullopt;
  return scheme + std::string(argument.substr(scheme.size()));
}

std::vector<std::string> links_in_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (auto link = scheme_link(arguments[i])) links.push_back(std::move(*link));
  }
  return links;
}

bool arguments_are_one_link(const std::vector<std::string>& arguments) {
  return arguments.size() == 2 && scheme_link(arguments[1]).has_value();
}

void open_link(LinkTaker& taker, const LinkPages& pages, std::string_view link) {
  auto address = taker.take_link(pages.origin(), link);
  if (!address) return;
  if (!pages.recording_on()) {
    pages.show_portal(*address);
    return;
  }
  deep_link_logger()->info(
      "a recording is on, so the link's page loads without taking the focus from the call");
  pages.load_quietly(*address);
}

}  // namespace tessavon
