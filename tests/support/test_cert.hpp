#pragma once
// A self-signed certificate made at run time for TLS peers over loopback.

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace tessavon::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate for "localhost" and 127.0.0.1, valid from an hour ago for a day.
TestCert make_test_cert();

// A server context that presents `cert`.
boost::asio::ssl::context server_tls(const TestCert& cert);

// A client context that trusts only `cert`.
boost::asio::ssl::context client_tls_trusting(const TestCert& cert);

}  // namespace tessavon::testing
