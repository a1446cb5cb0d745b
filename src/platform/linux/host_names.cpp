// Host names through GLib's IDNA conversion, as GIO's own URI handling does.

#include <glib.h>

#include "platform/host_names.hpp"

namespace tessavon::platform {

std::optional<std::string> hostname_to_ascii(std::string_view host) {
  if (host.empty()) return std::nullopt;
  const std::string text(host);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  gchar* ascii = g_hostname_to_ascii(text.c_str());
  if (ascii == nullptr) return std::nullopt;
  std::string out(ascii);
  g_free(ascii);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tessavon::platform
