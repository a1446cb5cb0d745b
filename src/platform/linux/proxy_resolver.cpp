#include "platform/proxy_resolver.hpp"

#include <gio/gio.h>

namespace tessavon::platform {
namespace {

class GioProxyResolver final : public ProxyResolver {
 public:
  Result<std::vector<std::string>> lookup(const std::string& url) override {
    GProxyResolver* resolver = g_proxy_resolver_get_default();  // owned by GIO
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!proxies) {
      std::string text = error ? error->message : "the proxy settings could not be read";
      if (error) g_error_free(error);
      return internal(text);
    }
    std::vector<std::string> out;
    for (gchar** p = proxies; *p; ++p) out.emplace_back(*p);
    g_strfreev(proxies);
    return out;
  }
};

}  // namespace

std::shared_ptr<ProxyResolver> system_proxy_resolver() {
  static auto resolver = std::make_shared<GioProxyResolver>();
  return resolver;
}

}  // namespace tessavon::platform
