#pragma once
// The name or address a TLS peer must prove: one setting for every TLS
// connection to the service (requests and sockets).

#include <string>

#include "base/result.hpp"

struct ssl_st;

namespace tessavon {

// Sets the server name (SNI, for a host name only) and the name or address
// the certificate must carry. Fails when OpenSSL refuses either.
Status set_tls_peer_name(ssl_st* ssl, const std::string& host);

}  // namespace tessavon
