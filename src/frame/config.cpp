#include "frame/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/decimal.h"
#include "base/line_reader.h"
#include "base/quote.h"

Config cfg;

namespace {

// What reading the settings found wrong, for the log once the banner is out; a file of thousands
// of bad lines gives the first of them.
std::vector<std::string> warnings;
constexpr std::size_t kMaxWarnings = 100;

void warn(std::string text) {
  if (warnings.size() < kMaxWarnings) warnings.push_back(std::move(text));
}

// A name a shell could export: a letter or '_', then letters, digits and '_'.
bool variableName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Length of the Unicode white-space character that starts at pos, 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  const unsigned c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000 to U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Each space character is 1 to 3 bytes and starts with a lead byte, so trying the suffixes
  // finds the same character that decoding backwards would.
  for (bool found = true; found && !s.empty();) {
    found = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (spaceAt(s, s.size() - len) == len) {
        s.remove_suffix(len);
        found = true;
        break;
      }
    }
  }
  return s;
}

std::string_view trimQuotes(std::string_view s) {
  const auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  return s;
}

bool isEmptyVar(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr || *v == '\0';
}

// Applies one line; the reason when the line is set aside, else empty.
std::string applyLine(std::string_view line) {
  line = trimSpace(line);
  if (line.empty() || line.front() == '#') return {};
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "it holds no '='";
  const std::string name(trimSpace(line.substr(0, eq)));
  const std::string value(trimQuotes(trimSpace(line.substr(eq + 1))));
  // setenv would cut a name or value at a NUL and set a different variable; treat it as a failed set.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return "it holds a NUL byte";
  if (name.empty()) return "no name before '='";
  if (!isEmptyVar(name)) return {};
  ::setenv(name.c_str(), value.c_str(), 1);
  // Set as the line says, but under a name no setting has ("export NAME", say).
  if (!variableName(name)) return quoted(name) + " is no variable name, so no setting reads it";
  return {};
}

std::string defaultKnownHosts() {
  std::string home = getEnv("HOME", "");
  if (home.empty()) {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr) return "~/.ssh/known_hosts";
    home = pw->pw_dir;
  }
  return home + "/.ssh/known_hosts";
}

}  // namespace

void loadEnvSimple(const std::string& filename) {
  // stdio rather than a stream: a read error (say, on a directory) must end reading, not throw.
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(filename.c_str(), "rb"), &std::fclose);
  if (!file) return;
  LineReader reader([&](std::span<std::byte> room, bool& ended) {
    const std::size_t n = std::fread(room.data(), 1, room.size(), file.get());
    ended = n < room.size();  // end of file or a read error
    return n;
  });
  for (std::size_t number = 1;; ++number) {
    const auto line = reader.next();
    if (!line) break;
    if (const std::string why = applyLine(*line); !why.empty()) {
      warn(filename + " line " + std::to_string(number) + " is ignored: " + why);
    }
  }
}

const std::vector<std::string>& configWarnings() { return warnings; }

std::string getEnv(const std::string& key, const std::string& defVal) {
  const char* v = std::getenv(key.c_str());
  return v == nullptr || *v == '\0' ? defVal : std::string(v);
}

namespace {

// The setting's value, or defVal with a warning when it is set but no whole number in [min, max].
// The warning gives the value's length alone: some settings are secrets.
std::int64_t readInt(const std::string& key, std::int64_t defVal, std::int64_t min, std::int64_t max) {
  const std::string text = getEnv(key, "");
  if (text.empty()) return defVal;
  const Decimal d = parseDecimal(text);
  std::string why;
  if (d.State == Decimal::Status::Malformed) {
    why = "is not a whole number";
  } else if (d.State == Decimal::Status::OutOfRange || d.Value < min || d.Value > max) {
    why = "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
  } else {
    return d.Value;
  }
  warn(key + " is ignored: its value (" + std::to_string(text.size()) + " characters) " + why + "; using " +
       std::to_string(defVal));
  return defVal;
}

}  // namespace

std::int64_t getEnvInt(const std::string& key, std::int64_t defVal) {
  return readInt(key, defVal, INT64_MIN, INT64_MAX);
}

std::int64_t getEnvIntIn(const std::string& key, std::int64_t defVal, std::int64_t min, std::int64_t max) {
  return readInt(key, defVal, min, max);
}

void initConfig() {
  warnings.clear();
  loadEnvSimple(".env");
  Config c;
  c.Port = getEnv("PORT", "8099");
  c.ListenAddress = getEnv("LISTEN_ADDRESS", "");
  c.APIKey = getEnv("API_KEY", "");
  c.SFTPHost = getEnv("SFTP_HOST", "sftp.example.internal");
  c.SFTPPort = getEnvInt("SFTP_PORT", 2223);
  c.SFTPUser = getEnv("SFTP_USERNAME", "reader");
  c.SFTPPassword = getEnv("SFTP_PASSWORD", "");
  c.TimeoutSec = getEnvInt("SFTP_TIMEOUT", 30);
  c.KnownHosts = getEnv("SFTP_KNOWN_HOSTS", defaultKnownHosts());
  c.HostKey = getEnv("SFTP_HOST_KEY", "");
  c.SFTPPrivateKey = getEnv("SFTP_PRIVATE_KEY", "");
  c.SFTPPrivateKeyPassphrase = getEnv("SFTP_PRIVATE_KEY_PASSPHRASE", "");
  c.SFTPCertificate = getEnv("SFTP_CERTIFICATE", "");
  c.SFTPKexAlgorithms = getEnv("SFTP_KEX_ALGORITHMS", "");
  c.SFTPHostKeyAlgorithms = getEnv("SFTP_HOST_KEY_ALGORITHMS", "");
  c.SFTPCiphers = getEnv("SFTP_CIPHERS", "");
  c.SFTPMACs = getEnv("SFTP_MACS", "");
  // Counts and seconds beyond these are surely mistakes, and seconds must fit the clocks.
  constexpr std::int64_t kMaxCount = 1'000'000;
  constexpr std::int64_t kMaxSeconds = 10'000'000;
  constexpr std::int64_t kMaxEntries = 1'000'000'000;
  c.SFTPMaxStartups = getEnvIntIn("SFTP_MAX_STARTUPS", 8, 0, kMaxCount);
  c.SFTPPoolSize = getEnvIntIn("SFTP_POOL_SIZE", 0, 0, kMaxCount);
  c.SFTPPoolIdleSec = getEnvIntIn("SFTP_POOL_IDLE", 60, 1, kMaxSeconds);
  c.SFTPMaxSessions = getEnvIntIn("SFTP_MAX_SESSIONS", 0, 0, kMaxCount);
  c.SFTPPoolWaitSec = getEnvIntIn("SFTP_POOL_WAIT", 30, 0, kMaxSeconds);
  c.SFTPIoTimeoutSec = getEnvIntIn("SFTP_IO_TIMEOUT", 0, 0, kMaxSeconds);
  c.HTTPHeaderTimeoutSec = getEnvIntIn("HTTP_HEADER_TIMEOUT", 60, 0, kMaxSeconds);
  c.HTTPIdleTimeoutSec = getEnvIntIn("HTTP_IDLE_TIMEOUT", 75, 0, kMaxSeconds);
  c.HTTPSendTimeoutSec = getEnvIntIn("HTTP_SEND_TIMEOUT", 60, 0, kMaxSeconds);
  c.HTTPMaxConnections = getEnvIntIn("HTTP_MAX_CONNECTIONS", 1024, 0, kMaxCount);
  c.HTTPMaxConnectionsPerClient = getEnvIntIn("HTTP_MAX_CONNECTIONS_PER_CLIENT", 0, 0, kMaxCount);
  c.ShutdownTimeoutSec = getEnvIntIn("SHUTDOWN_TIMEOUT", 30, 0, kMaxSeconds);
  c.AccessLog = getEnvIntIn("ACCESS_LOG", 0, 0, 1) == 1;
  c.SFTPTestOverrides = getEnv("SFTP_TEST_OVERRIDES", "any");
  c.ContentMaxBytes = getEnvIntIn("CONTENT_MAX_BYTES", 16 << 20, 1, std::int64_t{1} << 40);
  c.ListMaxEntries = getEnvIntIn("LIST_MAX_ENTRIES", 1'000'000, 1, kMaxEntries);
  c.SFTPRoot = getEnv("SFTP_ROOT", "");
  c.LinkSecret = getEnv("LINK_SECRET", "");
  c.LinkMaxAgeSec = getEnvIntIn("LINK_MAX_AGE", 604800, 1, std::int64_t{10} * 365 * 86400);
  c.AuthFailLimit = getEnvIntIn("AUTH_FAIL_LIMIT", 20, 0, kMaxCount);
  c.AuthFailBanSec = getEnvIntIn("AUTH_FAIL_BAN", 60, 1, kMaxSeconds);
  c.TrustedProxies = getEnv("TRUSTED_PROXIES", "");
  c.Metrics = getEnvIntIn("METRICS", 0, 0, 1) == 1;
  const std::string compression = getEnv("ARCHIVE_COMPRESSION", "store");
  c.ArchiveDeflate = compression == "deflate";
  if (compression != "store" && compression != "deflate") {
    warn("ARCHIVE_COMPRESSION is ignored: its value (" + std::to_string(compression.size()) +
         " characters) is neither store nor deflate; using store");
  }
  c.ArchiveMaxFiles = getEnvIntIn("ARCHIVE_MAX_FILES", 100'000, 1, kMaxEntries);
  c.ArchiveMaxBytes = getEnvIntIn("ARCHIVE_MAX_BYTES", 0, 0, INT64_MAX);
  cfg = std::move(c);
}
