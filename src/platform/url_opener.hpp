#pragma once
// Opens a web address in the user's browser.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tessavon::platform {

// Hands `url` to the desktop's default handler of its scheme. The error is
// the desktop's.
Status open_url(const std::string& url);

// Runs `xdg-open url` (no shell; not waited for). The error is why it could
// not start.
Status launch_browser(const std::string& url);

// Opens the folder `path` with the desktop's default file manager. The
// error is the desktop's.
Status open_folder(const std::filesystem::path& path);

}  // namespace tessavon::platform
