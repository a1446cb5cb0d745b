#pragma once
// The maker's site as updates see it: which addresses are its own pages,
// where its download page and update manifest are, and which redirects an
// update request may follow.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessavon::update {

// "https://" and the maker's domain.
std::string maker_origin();
// The maker's download page, "/download" on its site.
std::string maker_download_page();
// The update manifest, "/desktop/latest-linux.json" on its site.
std::string manifest_address();

// Whether `url` is https on exactly the maker's domain (letter case aside),
// with no port of its own (an explicit 443 counts as none) and no user name
// or password. Path, query and fragment are not looked at. An address the
// parser refuses is not one.
bool is_maker_page(std::string_view url);

// The redirects an update request follows: at most 3 addresses visited so
// far (the first counts) and the next one a maker page; otherwise the
// refusal "a redirect away from https://<maker>, or too many".
std::optional<std::string> update_redirect_policy(const std::vector<std::string>& visited,
                                                  std::string_view next);

}  // namespace tessavon::update
