#include "frame/settings_table.h"

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

namespace {

// Counts and seconds beyond these are surely mistakes, and seconds must fit the clocks.
constexpr std::int64_t kMaxCount = 1'000'000;
constexpr std::int64_t kMaxSeconds = 10'000'000;
constexpr std::int64_t kMaxEntries = 1'000'000'000;

constexpr std::string_view kModernDefaults = "the modern defaults";
constexpr std::array<std::string_view, 2> kCompressions = {"store", "deflate"};
constexpr std::array<std::string_view, 2> kLogFormats = {"text", "json"};

using C = Config;

const Setting kSettings[] = {
    {.Name = "PORT", .Field = &C::Port, .Default = "8099", .Help = "HTTP port"},
    {.Name = "LISTEN_ADDRESS", .Field = &C::ListenAddress, .Default = "", .Shown = "every interface",
     .Help = "the address or host name to listen on (127.0.0.1: this machine only); a host name is resolved and "
             "each of its addresses bound; a value that cannot be used ends the process"},
    {.Name = "TLS_CERT_FILE", .Field = &C::TLSCertFile, .Default = "", .Shown = "none (plain HTTP)",
     .Help = "with TLS_KEY_FILE: HTTPS only on PORT; the PEM certificate then its intermediates (certbot's "
             "fullchain.pem); read again on SIGHUP or when it changes; one of the two alone, or a pair that does "
             "not load at start, ends the process"},
    {.Name = "TLS_KEY_FILE", .Field = &C::TLSKeyFile, .Default = "", .Shown = "none (plain HTTP)",
     .Help = "the certificate's private key in PEM, without a passphrase (certbot's privkey.pem)"},
    {.Name = "API_KEY", .Field = &C::APIKey, .Default = "", .Shown = "none (every API request is refused)",
     .Secret = true, .Help = "key the API routes require (X-API-Key, Authorization: Bearer or ?api_key=)"},
    {.Name = "API_KEY_RIGHTS", .Field = &C::APIKeyRights, .Default = "archive,link,read,test,test-overrides",
     .Help = "rights of API_KEY's key \"default\", a comma list of read, archive, link, test, test-overrides and "
             "write, or - for none; a name not among them ends the process"},
    {.Name = "KEYS_FILE", .Field = &C::KeysFile, .Default = "", .Shown = "none (API_KEY alone)",
     .Help = "file of named keys, one a line, each with its folder, rights and expiry; read again on SIGHUP or "
             "when it changes"},
    {.Name = "SFTP_HOST", .Field = &C::SFTPHost, .Default = "sftp.example.internal", .Help = "the SFTP server"},
    {.Name = "SFTP_PORT", .Field = &C::SFTPPort, .Default = "2223", .Min = INT64_MIN, .Max = INT64_MAX,
     .Help = "its port"},
    {.Name = "SFTP_USERNAME", .Field = &C::SFTPUser, .Default = "reader", .Help = "the account"},
    {.Name = "SFTP_PASSWORD", .Field = &C::SFTPPassword, .Default = "", .Shown = "none", .Secret = true,
     .Help = "its password"},
    {.Name = "SFTP_TIMEOUT", .Field = &C::TimeoutSec, .Default = "30", .Min = INT64_MIN, .Max = INT64_MAX,
     .Help = "seconds for a session's whole set-up, from connect to the SFTP version reply (0: none)"},
    {.Name = "SFTP_TEST_OVERRIDES", .Field = &C::SFTPTestOverrides, .Default = "any",
     .Help = "servers the connection test may dial besides the configured one: any, none, or host:port "
             "patterns with *; none also refuses its username and password"},
    {.Name = "SFTP_KNOWN_HOSTS", .Field = &C::KnownHosts, .Default = "~/.ssh/known_hosts", .UnderHome = true,
     .Help = "OpenSSH known_hosts file of the accepted host keys"},
    {.Name = "SFTP_HOST_KEY", .Field = &C::HostKey, .Default = "", .Shown = "none",
     .Help = "extra accepted public keys for SFTP_HOST:SFTP_PORT, separated by commas"},
    {.Name = "SFTP_PRIVATE_KEY", .Field = &C::SFTPPrivateKey, .Default = "", .Shown = "none",
     .Help = "private key file to log in with, tried before the password"},
    {.Name = "SFTP_PRIVATE_KEY_PASSPHRASE", .Field = &C::SFTPPrivateKeyPassphrase, .Default = "", .Shown = "none",
     .Secret = true, .Help = "passphrase of an encrypted SFTP_PRIVATE_KEY"},
    {.Name = "SFTP_CERTIFICATE", .Field = &C::SFTPCertificate, .Default = "", .Shown = "none",
     .Help = "OpenSSH user certificate to present with SFTP_PRIVATE_KEY"},
    {.Name = "SFTP_KEX_ALGORITHMS", .Field = &C::SFTPKexAlgorithms, .Default = "", .Shown = kModernDefaults,
     .Help = "key exchange algorithms: \"+a,b\" adds to the defaults, \"a,b\" replaces them"},
    {.Name = "SFTP_HOST_KEY_ALGORITHMS", .Field = &C::SFTPHostKeyAlgorithms, .Default = "", .Shown = kModernDefaults,
     .Help = "host key algorithms, likewise"},
    {.Name = "SFTP_CIPHERS", .Field = &C::SFTPCiphers, .Default = "", .Shown = kModernDefaults,
     .Help = "ciphers, likewise"},
    {.Name = "SFTP_MACS", .Field = &C::SFTPMACs, .Default = "", .Shown = kModernDefaults, .Help = "MACs, likewise"},
    {.Name = "SFTP_MAX_STARTUPS", .Field = &C::SFTPMaxStartups, .Default = "8", .Min = 0, .Max = kMaxCount,
     .Help = "connections to the SFTP server logging in at once (0: no limit)"},
    {.Name = "SFTP_POOL_SIZE", .Field = &C::SFTPPoolSize, .Default = "0", .Min = 0, .Max = kMaxCount,
     .Help = "idle sessions kept for reuse (0: a new session per request)"},
    {.Name = "SFTP_POOL_IDLE", .Field = &C::SFTPPoolIdleSec, .Default = "60", .Min = 1, .Max = kMaxSeconds,
     .Help = "seconds after which an idle session is closed"},
    {.Name = "SFTP_MAX_SESSIONS", .Field = &C::SFTPMaxSessions, .Default = "0", .Min = 0, .Max = kMaxCount,
     .Help = "sessions open at once, in use and idle (0: no limit)"},
    {.Name = "SFTP_POOL_WAIT", .Field = &C::SFTPPoolWaitSec, .Default = "30", .Min = 0, .Max = kMaxSeconds,
     .Help = "seconds a request waits for a log-in turn or a session before 503"},
    {.Name = "SFTP_STREAMS", .Field = &C::SFTPStreams, .Default = "8", .Min = 1, .Max = 64,
     .Help = "sessions one large download over a long link is read over at once (1: its own alone)"},
    {.Name = "SFTP_STREAM_MIN_BYTES", .Field = &C::SFTPStreamMinBytes, .Default = "67108864", .Min = 0,
     .Max = INT64_MAX, .Help = "bytes from which a download over a long link is read over several sessions"},
    {.Name = "SFTP_IO_TIMEOUT", .Field = &C::SFTPIoTimeoutSec, .Default = "0", .Min = 0, .Max = kMaxSeconds,
     .Help = "seconds of silence from the server while a reply is awaited (0: none)"},
    {.Name = "HTTP_HEADER_TIMEOUT", .Field = &C::HTTPHeaderTimeoutSec, .Default = "60", .Min = 0,
     .Max = kMaxSeconds, .Help = "seconds a client has to send a request's header block (0: none)"},
    {.Name = "HTTP_IDLE_TIMEOUT", .Field = &C::HTTPIdleTimeoutSec, .Default = "75", .Min = 0, .Max = kMaxSeconds,
     .Help = "seconds a keep-alive connection may wait for its next request (0: none)"},
    {.Name = "HTTP_SEND_TIMEOUT", .Field = &C::HTTPSendTimeoutSec, .Default = "60", .Min = 0, .Max = kMaxSeconds,
     .Help = "seconds a client may take no byte of a reply, or send no byte of a request body being read (0: none)"},
    {.Name = "HTTP_MAX_CONNECTIONS", .Field = &C::HTTPMaxConnections, .Default = "1024", .Min = 0,
     .Max = kMaxCount,
     .Help = "open client connections; near it the longest-waiting one makes room for a new one (0: no limit)"},
    {.Name = "HTTP_MAX_CONNECTIONS_PER_CLIENT", .Field = &C::HTTPMaxConnectionsPerClient, .Default = "256",
     .Min = 0, .Max = kMaxCount,
     .Help = "open connections from one client address, TRUSTED_PROXIES apart (0: no limit)"},
    {.Name = "SHUTDOWN_TIMEOUT", .Field = &C::ShutdownTimeoutSec, .Default = "30", .Min = 0, .Max = kMaxSeconds,
     .Help = "seconds SIGTERM or SIGINT waits for requests in flight"},
    {.Name = "CONTENT_MAX_BYTES", .Field = &C::ContentMaxBytes, .Default = "16777216", .Shown = "16777216 (16 MiB)",
     .Min = 1, .Max = std::int64_t{1} << 40, .Help = "bytes of a file one preview reads at most"},
    {.Name = "LIST_MAX_ENTRIES", .Field = &C::ListMaxEntries, .Default = "1000000", .Min = 1, .Max = kMaxEntries,
     .Help = "entries one listing may hold"},
    {.Name = "LIST_MAX_BYTES", .Field = &C::ListMaxBytes, .Default = "268435456", .Shown = "268435456 (256 MiB)",
     .Min = 1, .Max = std::int64_t{1} << 40,
     .Help = "bytes of names and paths one listing or one folder archive may hold (names as listed, the paths "
             "built from them, their text in the reply)"},
    {.Name = "ACCESS_LOG", .Field = &C::AccessLog, .Default = "0",
     .Help = "1: one log line per request, with the reason of a failure"},
    {.Name = "LOG_FORMAT", .Field = &C::LogFormat, .Default = "text", .Choices = kLogFormats,
     .Help = "how log lines are written: text, or json (one object a line, with the request's id)"},
    {.Name = "METRICS", .Field = &C::Metrics, .Default = "0",
     .Help = "1: Prometheus metrics at /metrics, behind the key"},
    {.Name = "METRICS_BY_KEY", .Field = &C::MetricsByKey, .Default = "0",
     .Help = "1: with METRICS, requests are counted by key name too (label key, \"none\" without one)"},
    {.Name = "SFTP_ROOT", .Field = &C::SFTPRoot, .Default = "", .Shown = "none (the whole account)",
     .Help = "the one folder requests may reach (absolute, or relative to the login folder): callers cannot "
             "name a path outside it; a writer of the folder who races links can, so for a hard boundary use "
             "the server's ChrootDirectory or permissions"},
    {.Name = "LINK_SECRET", .Field = &C::LinkSecret, .Default = "", .Shown = "none (no signed links)", .Secret = true,
     .Help = "the secret of signed download links"},
    {.Name = "LINK_MAX_AGE", .Field = &C::LinkMaxAgeSec, .Default = "604800", .Shown = "604800 (7 days)", .Min = 1,
     .Max = std::int64_t{10} * 365 * 86400, .Help = "the longest a signed link may stay valid, in seconds"},
    {.Name = "AUTH_FAIL_LIMIT", .Field = &C::AuthFailLimit, .Default = "20", .Min = 0, .Max = kMaxCount,
     .Help = "wrong keys, or refused test logins, from one address (IPv6: one /64) within 60 s after which "
             "it is refused (0: off)"},
    {.Name = "AUTH_FAIL_BAN", .Field = &C::AuthFailBanSec, .Default = "60", .Min = 1, .Max = kMaxSeconds,
     .Help = "seconds such an address is refused"},
    {.Name = "TRUSTED_PROXIES", .Field = &C::TrustedProxies, .Default = "", .Shown = "none",
     .Help = "addresses and CIDR blocks of proxies whose X-Forwarded-For names the client"},
    {.Name = "ARCHIVE_COMPRESSION", .Field = &C::ArchiveCompression, .Default = "store", .Choices = kCompressions,
     .Help = "how zip entries of folder archives are held: store or deflate"},
    {.Name = "ARCHIVE_MAX_FILES", .Field = &C::ArchiveMaxFiles, .Default = "100000", .Min = 1, .Max = kMaxEntries,
     .Help = "entries (files, folders, links) one archive may hold"},
    {.Name = "ARCHIVE_MAX_BYTES", .Field = &C::ArchiveMaxBytes, .Default = "0", .Min = 0, .Max = INT64_MAX,
     .Help = "bytes of files one archive may hold (0: no limit)"},
    {.Name = "UPLOAD_MAX_BYTES", .Field = &C::UploadMaxBytes, .Default = "0", .Min = 0, .Max = INT64_MAX,
     .Help = "bytes one upload may have, else 413 (0: no limit)"},
    {.Name = "UPLOAD_EXPIRES_SEC", .Field = &C::UploadExpiresSec, .Default = "86400", .Shown = "86400 (1 day)",
     .Min = 1, .Max = kMaxSeconds,
     .Help = "seconds a resumable upload may take from its start; then it answers 410 and its partial file goes"},
    {.Name = "WEBDAV", .Field = &C::WebDAV, .Default = "0",
     .Help = "1: the key's folder as a WebDAV tree at /dav/ (reads and writes; Basic logins take the key as "
             "the password)"},
    {.Name = "WEBDAV_PROPERTIES", .Field = &C::WebDAVProperties, .Default = "~/.local/state/vantorel/dav-properties.sqlite",
     .UnderHome = true,
     .Help = "SQLite file of the properties WebDAV clients set (made when missing); with WEBDAV=1 a file that "
             "cannot be opened ends the process"},
};

}  // namespace

std::span<const Setting> settingsTable() { return kSettings; }

const Setting* findSetting(std::string_view name) {
  const auto found = std::ranges::find(kSettings, name, &Setting::Name);
  return found == std::end(kSettings) ? nullptr : &*found;
}

std::string_view shownDefault(const Setting& setting) {
  return setting.Shown.empty() ? setting.Default : setting.Shown;
}

std::vector<std::string_view> settingPrefixes() {
  std::vector<std::string_view> prefixes;
  for (const Setting& s : kSettings) {
    const std::size_t end = s.Name.find('_');
    if (end == std::string_view::npos) continue;
    const std::string_view prefix = s.Name.substr(0, end + 1);
    if (std::ranges::find(prefixes, prefix) == prefixes.end()) prefixes.push_back(prefix);
  }
  return prefixes;
}
