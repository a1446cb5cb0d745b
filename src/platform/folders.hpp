#pragma once
// The per-user folders of the program, after the platform's conventions.

#include <filesystem>

#include "base/result.hpp"

namespace tessavon::platform {

// settings.json, state.json and window.json.
Result<std::filesystem::path> config_folder();
// The speech models and the log-shipping record.
Result<std::filesystem::path> data_folder();
// What may be thrown away and made again (the web views' caches).
Result<std::filesystem::path> cache_folder();
// tessavon.log.
Result<std::filesystem::path> log_folder();
// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else
// $HOME/Downloads. It may not exist (a download makes it).
Result<std::filesystem::path> downloads_folder();
// Files that live only while the user is logged in (lock file, tray icons).
std::filesystem::path runtime_folder();

}  // namespace tessavon::platform
