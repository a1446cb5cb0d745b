#pragma once
// Launch at login: a per-user login item that starts the program with the
// single argument "--minimized". On Linux an XDG autostart entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessavon::platform {

// Writes or removes the login item for the program at `program` (an
// absolute path). A path no loadable entry can name is refused with a
// sentence that says why, and nothing is written.
Status set_launch_at_login(bool enabled, const std::filesystem::path& program);

// Whether the login item is there.
bool launch_at_login_enabled();

// The autostart entry's text for `program`, or none when the path cannot be
// written into a desktop entry that the desktop loads (not absolute, not
// UTF-8, holding control characters, or holding a "%").
std::optional<std::string> login_item_entry(std::string_view program);

// One argument quoted for the Exec key of a desktop entry, so that no
// character of it can split it or be read as a field code; none for a text
// holding control characters.
std::optional<std::string> desktop_exec_argument(std::string_view argument);

}  // namespace tessavon::platform
