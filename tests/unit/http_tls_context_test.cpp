#include "http/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "test_certificates.h"

namespace {

using test_certificates::Folder;
using test_certificates::makePair;

TEST(TlsContext, TakesTheChainAndOffersTls12And13Only) {
  Folder f;
  const auto leaf = makePair(7);
  const auto intermediate = makePair(8);
  auto context = http::makeTlsContext(f.write("fullchain.pem", leaf.Cert + intermediate.Cert),
                                      f.write("privkey.pem", leaf.Key));
  ASSERT_TRUE(context) << context.error().Text;
  SSL_CTX* native = (*context)->native_handle();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(SSL_CTX_get0_certificate(native))), 7);
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get_extra_chain_certs_only(native, &chain);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);  // the intermediate goes out behind the certificate
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
  EXPECT_NE(SSL_CTX_get_options(native) & SSL_OP_NO_RENEGOTIATION, 0u);
}

// Each way a pair fails to load names the file and why, and never asks for a passphrase.
TEST(TlsContext, APairThatDoesNotLoadSaysWhy) {
  struct Case {
    const char* Name;
    std::optional<std::string> Cert;  // none: no such file
    std::optional<std::string> Key;
    const char* Says;
  };
  const auto leaf = makePair(1);
  const Case cases[] = {
      {"no certificate file", std::nullopt, leaf.Key, "certificate file \""},
      {"no key file", leaf.Cert, std::nullopt, "key file \""},
      {"not PEM", "not a certificate\n", leaf.Key, "certificate file \""},
      {"a key where the certificate goes", leaf.Key, leaf.Key, "certificate file \""},
      {"an empty key file", leaf.Cert, "", "key file \""},
      {"another certificate's key", leaf.Cert, makePair(2).Key, "does not match the certificate of"},
      {"a key with a passphrase", leaf.Cert, makePair(1, "secret").Key, "key file \""},
  };
  for (const Case& c : cases) {
    Folder f;
    const auto place = [&f](const char* name, const std::optional<std::string>& text) {
      return text ? f.write(name, *text) : (f.Path / name).string();
    };
    const auto context = http::makeTlsContext(place("fullchain.pem", c.Cert), place("privkey.pem", c.Key));
    ASSERT_FALSE(context) << c.Name;
    EXPECT_NE(context.error().Text.find(c.Says), std::string::npos) << c.Name << ": " << context.error().Text;
  }
}

}  // namespace
