#include "support/maker_site.hpp"

#include <vector>

#include "build_config.hpp"
#include "support/service_peer.hpp"
#include "update/version.hpp"

namespace tessavon::testing {
namespace {

class Tunnel final : public platform::ProxyResolver {
 public:
  explicit Tunnel(std::string proxy) : proxy_(std::move(proxy)) {}
  Result<std::vector<std::string>> lookup(const std::string&) override {
    return std::vector<std::string>{proxy_};
  }

 private:
  std::string proxy_;
};

}  // namespace

std::shared_ptr<platform::ProxyResolver> tunnel_resolver(std::string proxy) {
  return std::make_shared<Tunnel>(std::move(proxy));
}

std::string next_version() {
  const auto v = update::parse_version(build::kVersion).value();
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2] + 1);
}

MakerSite::MakerSite() {
  auto issued = test_ca().issue({build::kMakerDomain});
  standin::ServerOptions options;
  options.tls = true;
  options.certificate_pem = issued.certificate_pem;
  options.key_pem = issued.key_pem;
  server_ = std::make_unique<standin::Server>(options);
  proxy_ = std::make_unique<standin::ConnectProxy>(server_->port());
  proxies_ = tunnel_resolver(tunnel());
}

std::string MakerSite::tunnel() const {
  return "http://127.0.0.1:" + std::to_string(proxy_->port());
}

std::string MakerSite::url(const std::string& path) {
  return std::string("https://") + build::kMakerDomain + path;
}

}  // namespace tessavon::testing
