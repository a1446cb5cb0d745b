#include "service/tls_peer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

namespace tessavon {

Status set_tls_peer_name(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) {
    // A name: sent as SNI and checked against the certificate's names.
    if (!SSL_set_tlsext_host_name(ssl, host.c_str()) || !SSL_set1_host(ssl, host.c_str())) {
      return internal("the TLS connection could not be set up");
    }
  } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())) {
    // An address literal never goes into SNI.
    return internal("the TLS connection could not be set up");
  }
  return {};
}

}  // namespace tessavon
