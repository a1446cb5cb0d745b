#pragma once
// What service tests share: a test CA that this process trusts through
// SSL_CERT_FILE (set before the TLS context is first built), stand-in
// servers over http and https, and running one task to its end (support/run_task.hpp).

#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/runtime.hpp"
#include "standin/standin.hpp"
#include "support/run_task.hpp"

namespace tessavon::testing {

// The process's test CA; the first call makes it and points SSL_CERT_FILE at it.
const standin::CertificateAuthority& test_ca();

// A stand-in over https with a certificate of the test CA for localhost,
// 127.0.0.1, ::1 and service.test.
std::unique_ptr<standin::Server> https_standin();
std::unique_ptr<standin::Server> http_standin();

// A server TLS context presenting `issued` (for peers other than the stand-in).
boost::asio::ssl::context server_tls(const standin::CertificateAuthority::Issued& issued);

}  // namespace tessavon::testing
