#include "shell/portal_policy.hpp"

#include <algorithm>

#include <boost/url/url.hpp>

#include "base/log.hpp"
#include "base/web_origin.hpp"
#include "build_config.hpp"

namespace tessavon::shell {
namespace {

auto portal_policy_logger() {
  static auto log = log::get("shell::portal");
  return log;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The scheme and the host of an address, both in lower case; the host is
// empty when the address has none.
struct Site {
  std::string scheme;
  std::string host;
};

std::optional<Site> site_of(std::string_view url) {
  auto parsed = parse_web_address(url);
  if (!parsed) return std::nullopt;
  Site site{lower_ascii(parsed->scheme()), {}};
  if (parsed->has_authority()) site.host = lower_ascii(parsed->encoded_host());
  return site;
}

// The scheme of an address for the log: what stands before the first ":"
// when it reads as a scheme, else "unreadable".
std::string scheme_for_log(std::string_view url) {
  if (auto site = site_of(url)) return site->scheme;
  const auto colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon);
  const bool readable = colon != std::string_view::npos && !scheme.empty() && scheme.size() <= 32 &&
                        std::all_of(scheme.begin(), scheme.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                        });
  return readable ? lower_ascii(scheme) : "unreadable";
}

bool on_makers_site(std::string_view host) {
  const std::string_view maker = maker_domain();
  return host == maker || (host.size() > maker.size() + 1 && ends_with(host, maker) &&
                           host[host.size() - maker.size() - 1] == '.');
}

bool is_http(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

bool plain_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    });
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// The address of a blob's page: "blob:https://host/uuid" gives
// "https://host/uuid"; any other address is itself.
std::string_view unwrap_blob(std::string_view url) {
  if (url.size() > 5 && lower_ascii(url.substr(0, 5)) == "blob:") return url.substr(5);
  return url;
}

// `text` cut to at most `bytes` bytes, never inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // Back off the continuation bytes of a character the cut would split.
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// The file name `stem` + `mark` + `extension` in at most `bytes` bytes:
// the stem is shortened, the mark (a number) and the extension kept. An
// extension too long to leave room for a stem counts as part of the stem.
std::string fitted_name(std::string stem, std::string_view mark, std::string extension,
                        std::size_t bytes) {
  if (stem.size() + mark.size() + extension.size() <= bytes) {
    return stem + std::string(mark) + extension;
  }
  if (mark.size() + extension.size() >= bytes) {
    stem += extension;
    extension.clear();
  }
  const std::size_t room =
      bytes > mark.size() + extension.size() ? bytes - mark.size() - extension.size() : 0;
  return std::string(utf8_prefix(stem, room)) + std::string(mark) + extension;
}

}  // namespace

std::string_view maker_domain() {
  return build::kMakerDomain;
}

std::optional<std::string> portal_url_for(std::string_view base, std::string_view target) {
  const auto first = target.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = target.find_last_not_of(" \t\r\n");
  target = target.substr(first, last - first + 1);
  auto parsed_base = parse_web_address(base);
  if (!parsed_base) return std::nullopt;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    if (!parse_web_address(target) || !same_origin(base, target)) return std::nullopt;
    return std::string(target);
  }
  // A path stays on the portal; "//host/x" only when it names the portal's own origin.
  auto resolved = resolve_web_reference(*parsed_base, target);
  if (!resolved || !same_origin(base, resolved->buffer())) return std::nullopt;
  return std::string(resolved->buffer());
}

std::string portal_host(std::string_view address) {
  static const std::string fallback = site_of(build::kDefaultOrigin).value_or(Site{}).host;
  auto site = site_of(address);
  if (!site || site->host.empty()) return fallback;
  if (!plain_host(site->host)) {
    portal_policy_logger()->warn(
        "the portal address has a host that is not a plain name, so {} is used", fallback);
    return fallback;
  }
  return site->host;
}

bool is_portal_address(std::string_view url, std::string_view portal_host) {
  auto site = site_of(url);
  return site && is_http(site->scheme) && !site->host.empty() &&
         (site->host == portal_host || on_makers_site(site->host));
}

bool is_google_accounts_host(std::string_view host) {
  constexpr std::string_view prefix = "accounts.";
  if (host.size() < prefix.size() || host.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = host.substr(prefix.size());
  return std::find(google_account_domains.begin(), google_account_domains.end(), rest) !=
         google_account_domains.end();
}

bool portal_may_navigate(std::string_view url, std::string_view portal_host) {
  auto site = site_of(url);
  if (!site) return false;
  if (site->scheme == "about") return true;
  if (!is_http(site->scheme)) return false;
  if (site->host.empty()) return false;
  const std::string& host = site->host;
  if (host == portal_host) return true;
  if (on_makers_site(host)) return true;
  if (site->scheme == "http") return false;
  if (std::find(sign_in_hosts.begin(), sign_in_hosts.end(), host) != sign_in_hosts.end()) {
    return true;
  }
  for (std::string_view suffix : sign_in_host_suffixes) {
    if (ends_with(host, suffix)) return true;
  }
  return is_google_accounts_host(host);
}

BrowserHandoff browser_handoff(std::string_view url) {
  auto site = site_of(url);
  if (site && site->scheme == "mailto") return {true, "opened a mailto link in the browser"};
  if (site && is_http(site->scheme) && !site->host.empty()) {
    return {true, "opened " + site->host + " in the browser"};
  }
  return {false, "refused to open a " + scheme_for_log(url) + " link from the portal"};
}

std::string origin_text(std::string_view url) {
  return web_origin(unwrap_blob(url)).value_or("null");
}

bool is_portal_download(std::string_view url, std::string_view portal_host) {
  const std::string_view page = unwrap_blob(url);
  // A blob inside a blob is no page's.
  if (page.size() != url.size() && unwrap_blob(page).size() != page.size()) return false;
  return is_portal_address(page, portal_host);
}

bool inside_folder(const std::filesystem::path& folder, const std::filesystem::path& destination) {
  auto f = folder.begin();
  auto d = destination.begin();
  for (; f != folder.end(); ++f, ++d) {
    // A trailing "/" of the folder is an empty last component.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (d == destination.end() || *d != *f) return false;
  }
  bool below = false;
  for (; d != destination.end(); ++d) {
    if (*d == "..") return false;
    if (!d->empty() && *d != ".") below = true;
  }
  return below;
}

Result<std::filesystem::path> download_destination(
    const std::filesystem::path& folder, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& taken, std::size_t name_bytes) {
  if (suggested.empty()) return internal("the download has no file name");
  if (suggested.front() == '/') return internal("the file name is an absolute path");
  if (std::any_of(suggested.begin(), suggested.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return internal("the file name has a control character");
  }
  const std::filesystem::path name(suggested);
  for (const auto& part : name) {
    if (part.empty() || part == "." || part == "..") {
      return internal("the file name leaves its folder or names none");
    }
  }
  // A file directly in the folder, never in a folder below it: one there
  // may be a link that leads out.
  if (std::next(name.begin()) != name.end()) return internal("the file name names a folder");
  const std::filesystem::path destination = folder / name;
  if (!inside_folder(folder, destination)) return internal("the file would leave the folder");
  const std::filesystem::path parent = destination.parent_path();
  const std::string stem = destination.stem().string();
  const std::string extension = destination.extension().string();
  for (int n = 0; n <= 9999; ++n) {
    const std::string mark = n == 0 ? "" : " (" + std::to_string(n) + ")";
    std::filesystem::path next = parent / fitted_name(stem, mark, extension, name_bytes);
    if (!taken(next)) return next;
  }
  return internal("every numbered form of the file name is taken");
}

}  // namespace tessavon::shell
