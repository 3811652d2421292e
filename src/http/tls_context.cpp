#include "http/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/quote.h"

namespace http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// Key exchange groups. OpenSSL 3.0 has no fast P-384 (a handshake with it costs about six times
// the CPU of one with X25519 or P-256, of the same strength in practice): a client that leads with
// it is asked once for one of these.
constexpr const char* kGroups = "X25519:P-256";

// ALPN's wire form: each protocol name after its length.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks http/1.1 when the client offers it; a client that offers only others gets no ALPN
// answer and may go on without (or close).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outSize, const unsigned char* offered,
               unsigned int offeredSize, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outSize, kAlpnHttp11, sizeof kAlpnHttp11, offered, offeredSize) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::string> readFile(const std::string& what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(what + " " + quoted(path) + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(what + " " + quoted(path) + ": " + std::strerror(errno));
  return text;
}

// OpenSSL's reason for the last failure, and its queue emptied.
std::string openSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

Result<std::shared_ptr<ssl::context>> makeTlsContext(const std::string& certFile, const std::string& keyFile) {
  auto chain = readFile("certificate file", certFile);
  if (!chain) return fail(chain.error());
  auto key = readFile("key file", keyFile);
  if (!key) return fail(key.error());
  // The key's text leaves no copy in freed memory.
  struct Wipe {
    std::string& Text;
    ~Wipe() { OPENSSL_cleanse(Text.data(), Text.size()); }
  } wipe{*key};

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, std::string(kTls12Ciphers).c_str()) != 1 ||
      SSL_CTX_set1_groups_list(native, kGroups) != 1) {
    return fail("TLS settings: " + openSslReason());
  }
  // The server's order of suites: the strongest the client also offers, never the client's weakest.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  // A key with a passphrase fails to load rather than ask for one on the terminal.
  context->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });

  boost::system::error_code ec;
  context->use_certificate_chain(asio::buffer(*chain), ec);
  if (ec) return fail("certificate file " + quoted(certFile) + ": " + ec.message());
  context->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  // OpenSSL sets a key beside the certificate only when the two match.
  const bool mismatch = (ec && ec.category() == asio::error::get_ssl_category() &&
                         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) ||
                        (!ec && SSL_CTX_check_private_key(native) != 1);
  if (mismatch) {
    ERR_clear_error();
    return fail("key file " + quoted(keyFile) + " does not match the certificate of " + quoted(certFile));
  }
  if (ec) return fail("key file " + quoted(keyFile) + ": " + ec.message());
  ERR_clear_error();
  return context;
}

}  // namespace http
