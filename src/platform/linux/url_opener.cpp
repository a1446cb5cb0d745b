#include <gio/gio.h>

#include "platform/url_opener.hpp"

namespace tessavon::platform {

Status open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no program opens it";
    g_clear_error(&error);
    return fail("The address could not be opened: " + message);
  }
  return {};
}

Status launch_browser(const std::string& url) {
  // Without a reaper of our own GLib starts the opener through a middle
  // process, so nothing is left to wait for.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "it could not start";
    g_clear_error(&error);
    return fail("The browser could not be opened: " + message);
  }
  return {};
}

Status open_folder(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "the path is not a file name";
    g_clear_error(&error);
    return fail("The folder could not be opened: " + message);
  }
  const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) {
    std::string message = error != nullptr ? error->message : "no program opens it";
    g_clear_error(&error);
    return fail("The folder could not be opened: " + message);
  }
  return {};
}

}  // namespace tessavon::platform
