#include "support/service_peer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tessavon::testing {

const standin::CertificateAuthority& test_ca() {
  static const standin::CertificateAuthority* ca = [] {
    auto* made = new standin::CertificateAuthority();
    auto path = std::filesystem::temp_directory_path() /
                ("tessavon-test-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(path) << made->certificate_pem();
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    return made;
  }();
  return *ca;
}

std::unique_ptr<standin::Server> https_standin() {
  auto issued = test_ca().issue({"localhost", "127.0.0.1", "::1", "service.test"});
  standin::ServerOptions options;
  options.tls = true;
  options.certificate_pem = issued.certificate_pem;
  options.key_pem = issued.key_pem;
  return std::make_unique<standin::Server>(options);
}

std::unique_ptr<standin::Server> http_standin() {
  return std::make_unique<standin::Server>();
}

boost::asio::ssl::context server_tls(const standin::CertificateAuthority::Issued& issued) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  ctx.use_certificate_chain(boost::asio::buffer(issued.certificate_pem));
  ctx.use_private_key(boost::asio::buffer(issued.key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace tessavon::testing
