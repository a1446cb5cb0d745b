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

}  // namespace tessavon::platform
