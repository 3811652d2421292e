#include "app/values.h"

#include <utility>

#include "api/routes.h"
#include "app/banner.h"
#include "base/json.h"
#include "dav/memory_property_store.h"
#include "dav/sqlite_property_store.h"
#include "frame/key_table.h"
#include "ssh/client_key.h"

namespace {

// The key is read once here; a key that cannot be used is named in the log, and every request
// then fails with the same words rather than the process refusing to start.
ssh::Credentials credentials(const Config& c, Warnings& warnings) {
  ssh::Credentials login;
  login.User = c.SFTPUser;
  login.Password = c.SFTPPassword;
  if (c.SFTPPrivateKey.empty()) {
    if (!c.SFTPCertificate.empty()) warnings.push_back("SFTP_CERTIFICATE is ignored: SFTP_PRIVATE_KEY is not set");
    return login;
  }
  auto key = ssh::ClientKey::load(c.SFTPPrivateKey, c.SFTPPrivateKeyPassphrase, c.SFTPCertificate);
  if (key) {
    login.Key = std::move(*key);
  } else {
    login.KeyError = key.error().Text;
    warnings.push_back("SFTP_PRIVATE_KEY: " + login.KeyError + "; every request will fail until this is fixed");
  }
  return login;
}

// The defaults with the operator's changes; a setting with a name libssh does not know is left
// out as a whole, and says so.
ssh::Offer algorithms(const Config& c, Warnings& warnings) {
  struct Setting {
    std::string_view Name;
    const std::string& Value;
    ssh::AlgorithmList List;
  };
  const Setting settings[] = {
      {"SFTP_KEX_ALGORITHMS", c.SFTPKexAlgorithms, ssh::AlgorithmList::KeyExchange},
      {"SFTP_HOST_KEY_ALGORITHMS", c.SFTPHostKeyAlgorithms, ssh::AlgorithmList::HostKeys},
      {"SFTP_CIPHERS", c.SFTPCiphers, ssh::AlgorithmList::Ciphers},
      {"SFTP_MACS", c.SFTPMACs, ssh::AlgorithmList::Macs},
  };
  ssh::Offer offer = ssh::defaultOffer();
  for (const Setting& s : settings) {
    if (s.Value.empty()) continue;
    if (auto applied = ssh::applyAlgorithmSetting(offer, s.List, s.Value); !applied) {
      warnings.push_back(std::string(s.Name) + " is ignored: " + applied.error().Text);
    }
  }
  return offer;
}

// TRUSTED_PROXIES; a list with an item that is no address or block is ignored as a whole, so
// that a mistyped entry never trusts more than was meant.
http::TrustedProxies trustedProxies(const Config& c, Warnings& warnings) {
  auto proxies = http::TrustedProxies::parse(c.TrustedProxies);
  if (proxies) return std::move(*proxies);
  warnings.push_back("TRUSTED_PROXIES is ignored: " + proxies.error().Text + "; no proxy is trusted");
  return {};
}

}  // namespace

ssh::DialSettings dialSettings(const Config& c, Warnings& warnings) {
  return ssh::DialSettings{
      .Server = {c.SFTPHost, c.SFTPPort},
      .Login = credentials(c, warnings),
      .Algorithms = algorithms(c, warnings),
      .HostKeys = {c.KnownHosts, c.HostKey, "SFTP_HOST_KEY"},
      .UseExtraKeys = true,
      .TimeoutSec = c.TimeoutSec,
      .IoTimeoutSec = c.SFTPIoTimeoutSec,
  };
}

remote::PoolSettings poolSettings(const Config& c) {
  return remote::PoolSettings{
      .MaxStartups = c.SFTPMaxStartups,
      .Size = c.SFTPPoolSize,
      .IdleSec = c.SFTPPoolIdleSec,
      .MaxSessions = c.SFTPMaxSessions,
      .WaitSec = c.SFTPPoolWaitSec,
      .Streams = static_cast<std::size_t>(c.SFTPStreams),
      .StreamMinBytes = static_cast<std::uint64_t>(c.SFTPStreamMinBytes),
      .SharedFolder = c.SFTPRoot,
  };
}

remote::PoolObserver poolObserver(Metrics* metrics) {
  remote::PoolObserver observer;
  if (metrics == nullptr) return observer;
  observer.Dialled = [metrics](bool ok, std::chrono::steady_clock::duration took) { metrics->dial(ok, took); };
  observer.QueuedForStartup = [metrics] { metrics->startupWait(); };
  return observer;
}

RequestLimits requestLimits(const Config& c) {
  return RequestLimits{
      .ListMaxEntries = static_cast<std::size_t>(c.ListMaxEntries),
      .ListMaxBytes = static_cast<std::size_t>(c.ListMaxBytes),
      .ContentMaxBytes = c.ContentMaxBytes,
      .ArchiveMaxFiles = static_cast<std::size_t>(c.ArchiveMaxFiles),
      .ArchiveMaxBytes = static_cast<std::uint64_t>(c.ArchiveMaxBytes),
      .ArchiveDeflate = c.ArchiveDeflate,
      .UploadMaxBytes = static_cast<std::uint64_t>(c.UploadMaxBytes),
  };
}

http::ServerOptions serverOptions(const Config& c, Warnings& warnings, Metrics* metrics, http::TlsCertificates* tls) {
  http::ServerOptions options{
      .HeaderTimeout = std::chrono::seconds(c.HTTPHeaderTimeoutSec),
      .IdleTimeout = std::chrono::seconds(c.HTTPIdleTimeoutSec),
      .SendTimeout = std::chrono::seconds(c.HTTPSendTimeoutSec),
      .MaxConnections = c.HTTPMaxConnections,
      .MaxConnectionsPerClient = c.HTTPMaxConnectionsPerClient,
      // The failure envelope, as every other failure of the service.
      .RefusalBody = json::encode(json::Object{{"message", "Too many connections"}, {"success", false}}),
      .AccessLog = c.AccessLog,
      .MaskedQueryKeys = {"api_key", "password", "signature"},
      .Proxies = trustedProxies(c, warnings),
      .OnRequest = nullptr,
      .DrainTimeout = std::chrono::seconds(c.ShutdownTimeoutSec),
      .Tls = tls,
  };
  if (metrics != nullptr) {
    options.OnRequest = [metrics](const http::Request& r, int status, std::string_view principal, std::uint64_t bytes,
                                  std::chrono::steady_clock::duration took) {
      metrics->request(labelIndex(r.Path), status, principal, bytes, took);
    };
  }
  return options;
}

Result<RightSet> defaultKeyRights(const Config& c) {
  auto rights = parseRights(c.APIKeyRights);
  if (!rights) return fail(rights.error().wrap("API_KEY_RIGHTS cannot be used"));
  return rights;
}

Result<std::unique_ptr<http::TlsCertificates>> tlsCertificates(const Config& c, Warnings& warnings) {
  if (c.TLSCertFile.empty() && c.TLSKeyFile.empty()) return nullptr;
  if (c.TLSCertFile.empty() || c.TLSKeyFile.empty()) {
    return fail(std::string(c.TLSCertFile.empty() ? "TLS_KEY_FILE is set without TLS_CERT_FILE"
                                                  : "TLS_CERT_FILE is set without TLS_KEY_FILE") +
                ": HTTPS needs both");
  }
  auto certificates = http::TlsCertificates::open(c.TLSCertFile, c.TLSKeyFile,
                                                  [](const std::string& line) { logFileReaderLine("TLS_CERT_FILE", line); },
                                                  warnings);
  if (!certificates) return fail(certificates.error().wrap("TLS_CERT_FILE and TLS_KEY_FILE cannot be used"));
  return certificates;
}

std::string listenAddress(const Config& c) { return c.ListenAddress + ":" + c.Port; }

Result<std::unique_ptr<dav::PropertyStore>> propertyStore(const Config& c) {
  if (!c.WebDAV) return std::make_unique<dav::MemoryPropertyStore>();
  auto store = dav::SqlitePropertyStore::open(c.WebDAVProperties,
                                              dav::propertyScope(c.SFTPUser, c.SFTPHost, c.SFTPPort));
  if (!store) return fail(store.error().wrap("WEBDAV_PROPERTIES"));
  return std::unique_ptr<dav::PropertyStore>(std::move(*store));
}
