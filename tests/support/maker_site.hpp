#pragma once
// The maker's site for tests of updates: a stand-in over https with a
// certificate of the test CA for the maker's domain, reached on its usual
// port 443 through a CONNECT proxy that tunnels to the stand-in, so that
// addresses keep the exact form the program accepts.

#include <memory>
#include <string>

#include "platform/proxy_resolver.hpp"
#include "standin/standin.hpp"

namespace tessavon::testing {

// The version after the running one (its patch plus one).
std::string next_version();

// A resolver that sends every request through the proxy at `proxy`.
std::shared_ptr<platform::ProxyResolver> tunnel_resolver(std::string proxy);

class MakerSite {
 public:
  MakerSite();

  standin::Server& server() { return *server_; }
  // "https://<maker>" followed by `path`.
  static std::string url(const std::string& path);
  // Sends every request (but loopback ones) through the tunnel.
  std::shared_ptr<platform::ProxyResolver> proxies() const { return proxies_; }
  // The tunnel's address as a proxy ("http://127.0.0.1:<port>"), for a
  // program of its own.
  std::string tunnel() const;

 private:
  std::unique_ptr<standin::Server> server_;
  std::unique_ptr<standin::ConnectProxy> proxy_;
  std::shared_ptr<platform::ProxyResolver> proxies_;
};

}  // namespace tessavon::testing
