#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// The TLS 1.2 suites the listener offers: ECDHE with ECDSA or RSA, and AES-GCM or
// ChaCha20-Poly1305 (Mozilla's "intermediate" list). TLS 1.3 keeps OpenSSL's defaults.
inline constexpr std::string_view kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The listener's TLS settings with one certificate pair: TLS 1.2 and 1.3 only, the suites above in
// the server's order, no compression or renegotiation, ALPN "http/1.1". certFile holds the
// certificate, then the intermediates that vouch for it (certbot's fullchain.pem); keyFile its
// private key, in PEM, without a passphrase. The error names the file and what is wrong with it.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string& certFile,
                                                                  const std::string& keyFile);

}  // namespace http
