#pragma once
// The desktop's proxy settings (and the usual *_proxy variables): which
// proxies a given web address should go through.

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessavon::platform {

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // The proxies to try for `url`, best first, as URIs ("direct://",
  // "http://proxy:3128", "socks5://..."). Blocks: call it on the blocking pool.
  virtual Result<std::vector<std::string>> lookup(const std::string& url) = 0;
};

// The system's resolver (GIO's default on Linux).
std::shared_ptr<ProxyResolver> system_proxy_resolver();

}  // namespace tessavon::platform
