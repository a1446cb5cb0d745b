// The XDG base folders: $XDG_CONFIG_HOME/tessavon, $XDG_DATA_HOME/tessavon,
// $XDG_CACHE_HOME/tessavon and $XDG_STATE_HOME/tessavon (for the log), each
// defaulting as the XDG base directory rules say.

#include <cstdlib>

#include <glib.h>

#include "platform/folders.hpp"

namespace tessavon::platform {
namespace {

constexpr const char* kFolderName = "tessavon";

Result<std::filesystem::path> under(const char* base, const char* what) {
  if (base == nullptr || *base == '\0' || base[0] != '/') {
    return fail(std::string("The ") + what + " folder could not be found.");
  }
  return std::filesystem::path(base) / kFolderName;
}

}  // namespace

Result<std::filesystem::path> config_folder() {
  return under(g_get_user_config_dir(), "configuration");
}

Result<std::filesystem::path> data_folder() {
  return under(g_get_user_data_dir(), "data");
}

Result<std::filesystem::path> cache_folder() {
  return under(g_get_user_cache_dir(), "cache");
}

Result<std::filesystem::path> log_folder() {
  // GLib 2.74 knows $XDG_STATE_HOME.
  return under(g_get_user_state_dir(), "log");
}

Result<std::filesystem::path> downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder != nullptr && folder[0] == '/') return std::filesystem::path(folder);
  const char* home = g_get_home_dir();
  if (home == nullptr || home[0] != '/') return fail("The Downloads folder could not be found.");
  return std::filesystem::path(home) / "Downloads";
}

std::filesystem::path runtime_folder() {
  return g_get_user_runtime_dir();
}

}  // namespace tessavon::platform
