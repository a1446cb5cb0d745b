#pragma once
// A proxy resolver that sends every request direct, as a machine without a
// proxy does: for tests that talk to the stand-in on loopback.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/proxy_resolver.hpp"

namespace tessavon::testing {

class NoProxies final : public platform::ProxyResolver {
 public:
  Result<std::vector<std::string>> lookup(const std::string&) override {
    return std::vector<std::string>{"direct://"};
  }
};

}  // namespace tessavon::testing
