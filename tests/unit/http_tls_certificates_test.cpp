#include "http/tls_certificates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "test_certificates.h"

namespace {

using test_certificates::Folder;
using test_certificates::makePair;

long serialOf(const std::shared_ptr<boost::asio::ssl::context>& context) {
  return ASN1_INTEGER_get(X509_get_serialNumber(SSL_CTX_get0_certificate(context->native_handle())));
}

// A pair on disk, the certificates opened from it, and what they logged.
struct Served {
  explicit Served(std::chrono::steady_clock::duration lookEvery = {}, mode_t keyMode = 0600) {
    put(makePair(1), keyMode);
    auto opened = http::TlsCertificates::open(
        cert, key, [this](const std::string& line) { log.push_back(line); }, startWarnings, lookEvery);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Text);
    if (opened) certificates = std::move(*opened);
  }
  void put(const test_certificates::Pair& pair, mode_t keyMode = 0600) {
    cert = folder.write("fullchain.pem", pair.Cert, 0644);
    key = folder.write("privkey.pem", pair.Key, keyMode);
  }
  [[nodiscard]] long count(std::string_view part) const {
    return std::ranges::count_if(log, [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  Folder folder;
  std::string cert, key;
  std::vector<std::string> log, startWarnings;
  std::unique_ptr<http::TlsCertificates> certificates;
};

TEST(TlsCertificates, ChangedFilesReachTheNextConnectionAndHeldPairsStay) {
  Served s;
  ASSERT_TRUE(s.certificates);
  const auto held = s.certificates->current();  // an open connection's
  EXPECT_EQ(s.certificates->current(), held);   // unchanged files: nothing read again
  EXPECT_TRUE(s.log.empty());

  s.put(makePair(2));
  const auto renewed = s.certificates->current();
  EXPECT_EQ(serialOf(renewed), 2);
  EXPECT_EQ(serialOf(held), 1);
  EXPECT_EQ(s.count("TLS certificate reloaded (the files changed)"), 1);

  // A bad pair keeps the one in force, and is reported once, not at every look.
  s.folder.write("fullchain.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0644);
  EXPECT_EQ(s.certificates->current(), renewed);
  EXPECT_EQ(s.certificates->current(), renewed);
  EXPECT_EQ(s.count("Warning: TLS certificate not reloaded (the files changed)"), 1);
  EXPECT_EQ(s.count("keeping the one in force"), 1);

  // SIGHUP reads again whether or not the files changed.
  s.certificates->reload("SIGHUP");
  EXPECT_EQ(s.count("Warning: TLS certificate not reloaded (SIGHUP)"), 1);
  s.put(makePair(3));
  s.certificates->reload("SIGHUP");
  EXPECT_EQ(serialOf(s.certificates->current()), 3);
  EXPECT_EQ(s.count("TLS certificate reloaded (SIGHUP)"), 1);
}

TEST(TlsCertificates, TheFilesAreLookedAtOncePerPeriod) {
  Served s(std::chrono::hours(1));
  ASSERT_TRUE(s.certificates);
  s.put(makePair(2));
  EXPECT_EQ(serialOf(s.certificates->current()), 1);
  s.certificates->reload("SIGHUP");
  EXPECT_EQ(serialOf(s.certificates->current()), 2);
}

TEST(TlsCertificates, AKeyOthersMayReadIsWarnedOfAtStartAndReload) {
  for (const mode_t mode : {0640, 0604}) {
    Served s({}, mode);
    ASSERT_TRUE(s.certificates);
    ASSERT_EQ(s.startWarnings.size(), 1u) << mode;
    EXPECT_NE(s.startWarnings[0].find("may be read by its group or others"), std::string::npos) << s.startWarnings[0];
    s.certificates->reload("SIGHUP");
    EXPECT_EQ(s.count("Warning: TLS key file"), 1) << mode;
  }
  Served quiet;
  EXPECT_TRUE(quiet.startWarnings.empty());
}

TEST(TlsCertificates, APairThatDoesNotLoadAtStartIsAnError) {
  Folder f;
  std::vector<std::string> warnings;
  const auto opened = http::TlsCertificates::open(f.write("c", makePair(1).Cert), f.write("k", makePair(2).Key),
                                                  [](const std::string&) {}, warnings);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Text.find("does not match"), std::string::npos) << opened.error().Text;
}

}  // namespace
