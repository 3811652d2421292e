/*
 * Keeps one loaded TLS certificate pair in force and swaps it while the server runs. The first
 * load fails the caller outright; each later one goes through readAgain, which logs a failure and
 * leaves the old context serving. Both use read, which replaces the shared context only once a new
 * one has loaded completely. One mutex covers the context, the file stamps and the time of the
 * last look, so callers wait while another loads.
 */
#include "http/tls_certificates.h"

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "base/quote.h"
#include "http/tls_context.h"

namespace http {

namespace {

// The certificate's last day of validity ("2027-04-01 12:00:00 UTC"), and whether it has passed.
struct Expiry {
  std::string Text;
  bool Passed = false;
};

// None when the context holds no certificate or its date does not convert; callers then leave
// expiry out. The certificate is borrowed from the context, so only copied text leaves here.
std::optional<Expiry> expiry(boost::asio::ssl::context& context) {
  const X509* leaf = SSL_CTX_get0_certificate(context.native_handle());
  if (leaf == nullptr) return std::nullopt;
  const ASN1_TIME* notAfter = X509_get0_notAfter(leaf);
  std::tm until{};
  if (ASN1_TIME_to_tm(notAfter, &until) != 1) return std::nullopt;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &until);
  return Expiry{text, X509_cmp_current_time(notAfter) < 0};
}

}  // namespace

std::optional<std::string> keyFileExposure(const std::string& keyFile) {
  struct stat st {};
  if (::stat(keyFile.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  char mode[8];
  // Mode 0640 gives 0640 & 077 = 040, so it is reported as "0640"; 0600 gives 0 and has already
  // returned.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "TLS key file " + quoted(keyFile) + " may be read by its group or others (mode " + mode +
         "); chmod 600 it, so that only the service's user can";
}

Result<std::unique_ptr<TlsCertificates>> TlsCertificates::open(std::string certFile, std::string keyFile, Log log,
                                                                std::vector<std::string>& warnings,
                                                                Clock::duration lookEvery) {
  std::unique_ptr<TlsCertificates> certificates(
      new TlsCertificates(std::move(certFile), std::move(keyFile), std::move(log), lookEvery));
  // The mutex lives in the heap object, so it stays put when the pointer is returned; on failure
  // the lock, declared later, is released before the object goes.
  const std::lock_guard lock(certificates->mutex_);
  auto loaded = certificates->read([&warnings](const std::string& line) { warnings.push_back(line); });
  if (!loaded) return fail(loaded.error());
  return certificates;
}

TlsCertificates::TlsCertificates(std::string certFile, std::string keyFile, Log log, Clock::duration lookEvery)
    : certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)),
      log_(std::move(log)),
      lookEvery_(lookEvery),
      looked_(Clock::now()) {}

TlsCertificates::Stamps TlsCertificates::stamps() const {
  return Stamps{.Cert = stampOf(certFile_), .Key = stampOf(keyFile_)};
}

// If the certificate is replaced before its key, a look in between fails on the mismatch, yet the
// key's later change alters the stamps and brings another read.
Result<void> TlsCertificates::read(const Log& say) {
  // Stamped before reading: a file written while it is read counts as changed at the next look.
  read_ = stamps();
  auto context = makeTlsContext(certFile_, keyFile_);
  if (!context) return fail(context.error());
  if (const auto exposed = keyFileExposure(keyFile_)) say(*exposed);
  if (const auto until = expiry(**context); until && until->Passed) {
    say("TLS certificate " + quoted(certFile_) + " expired on " + until->Text + "; clients will refuse it");
  }
  context_ = std::move(*context);
  return {};
}

std::shared_ptr<boost::asio::ssl::context> TlsCertificates::current() {
  const std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  if (now - looked_ >= lookEvery_) {
    // Set even if the load then fails, so the next look is a full interval away.
    looked_ = now;
    if (stamps() != read_) readAgain("the files changed");
  }
  return context_;
}

void TlsCertificates::reload(std::string_view why) {
  const std::lock_guard lock(mutex_);
  looked_ = Clock::now();
  readAgain(why);
}

// Logs with the mutex held, so the log function must not call current or reload.
void TlsCertificates::readAgain(std::string_view why) {
  const std::string reason(why);
  if (auto loaded = read([this](const std::string& line) { log_("Warning: " + line); }); !loaded) {
    log_("Warning: TLS certificate not reloaded (" + reason + "): " + loaded.error().Text +
         "; keeping the one in force");
    return;
  }
  const auto until = expiry(*context_);
  log_("TLS certificate reloaded (" + reason + "): new connections use " + quoted(certFile_) +
       (until ? ", valid until " + until->Text : std::string()));
}

}  // namespace http
