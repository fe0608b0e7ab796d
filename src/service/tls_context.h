// The OpenSSL server context that a web configuration's tls_server_config describes: the
// certificate chain and key, versions, cipher suites, curves and client certificates.
//
// A built context is immutable and may be shared by any number of connections and threads.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "service/web_config.h"

namespace atera {

// Builds the context, or returns null with `error` set ("line N: cert_file /x.pem: no
// certificate found", "line N: key_file /k.pem doesn't match the certificate", ...).
// A minimum version below TLS 1.2 also lowers OpenSSL's security level to 0, since OpenSSL
// refuses the older protocols at its default levels; the operator asked for them.
std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(const TlsServerConfig& config,
                                                                std::string* error);

}  // namespace atera
