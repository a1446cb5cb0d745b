#pragma once
// Where the portal may go, what leaves it for the browser, and which of its
// downloads are saved where: the rules alone, with no state and no desktop,
// so that each reads as a table. Hosts are compared in ASCII lower case.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessavon::shell {

// The outside sign-in and payment hosts (portal_hosts.cpp).
extern const std::array<std::string_view, 15> sign_in_hosts;
extern const std::array<std::string_view, 11> sign_in_host_suffixes;
extern const std::array<std::string_view, 187> google_account_domains;

// The maker's web domain; the maker's site is it and every subdomain of it.
std::string_view maker_domain();

// The host of the address window "main" is built at, in lower case: the
// service's default host when the address has none, or has one written with
// anything but letters, digits, "." and "-" (or a bracketed IPv6 address).
std::string portal_host(std::string_view address);

// The address a portal target leads to from `base` (the service's web
// origin): none for a blank target; a full http(s) address only when it has
// the origin of `base`; anything else resolved against `base`, so "/x"
// replaces its path. None when either does not parse.
std::optional<std::string> portal_url_for(std::string_view base, std::string_view target);

// Whether `url` is http(s) on `portal_host` or the maker's site.
bool is_portal_address(std::string_view url, std::string_view portal_host);

// "accounts." followed by exactly one of the Google domains.
bool is_google_accounts_host(std::string_view host);

// Whether the portal may show `url`: about: addresses, the portal host and
// the maker's site over http or https, and the sign-in hosts over https.
bool portal_may_navigate(std::string_view url, std::string_view portal_host);

// What handing `url` to the browser comes to: whether it goes, and the log
// line that says so (or why not).
struct BrowserHandoff {
  bool open = false;
  std::string line;
};
BrowserHandoff browser_handoff(std::string_view url);

// The web origin of `url` as text ("null" when it has none); a blob address
// has the origin of the page that made it.
std::string origin_text(std::string_view url);

// Whether a download from `url` comes from the portal host or the maker's
// site (a blob address counts as the page that made it; data: never).
bool is_portal_download(std::string_view url, std::string_view portal_host);

// Whether `destination` lies inside `folder`, compared component by
// component: not the folder itself, and no ".." after it.
bool inside_folder(const std::filesystem::path& folder, const std::filesystem::path& destination);

// Where a download that suggests the file name `suggested` is saved in
// `folder`: the name as given, refused when it is empty, absolute, has a
// control character or a ".", ".." or empty component, or names a folder
// ("a/b": the file is always directly in `folder`); when `taken` holds
// for that path, "name (1).ext", "name (2).ext" and so on. A file name
// longer than `name_bytes` bytes is shortened before its extension (and its
// number), never inside a UTF-8 character. The error is a reason for the
// log.
Result<std::filesystem::path> download_destination(
    const std::filesystem::path& folder, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& taken, std::size_t name_bytes);

}  // namespace tessavon::shell
