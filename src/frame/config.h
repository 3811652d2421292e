#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The service's settings, read once at start-up from the environment (a `.env` file fills in
// what the environment leaves unset or empty) and only read afterwards.
struct Config {
  std::string Port;          // PORT: HTTP listen port, as text
  std::string ListenAddress;  // LISTEN_ADDRESS: the IP address to listen on; empty: every interface
  std::string APIKey;        // API_KEY: empty means every guarded request is refused
  std::string SFTPHost;      // SFTP_HOST
  std::int64_t SFTPPort = 0; // SFTP_PORT
  std::string SFTPUser;      // SFTP_USERNAME
  std::string SFTPPassword;  // SFTP_PASSWORD
  std::int64_t TimeoutSec = 0;  // SFTP_TIMEOUT: bounds a session's whole set-up; 0 none
  std::string KnownHosts;    // SFTP_KNOWN_HOSTS: OpenSSH known_hosts file of accepted host keys
  std::string HostKey;       // SFTP_HOST_KEY: extra accepted keys for SFTPHost:SFTPPort
  std::string SFTPPrivateKey;            // SFTP_PRIVATE_KEY: path of the key to log in with; empty none
  std::string SFTPPrivateKeyPassphrase;  // SFTP_PRIVATE_KEY_PASSPHRASE: for an encrypted key
  std::string SFTPCertificate;           // SFTP_CERTIFICATE: OpenSSH user certificate for the key
  std::string SFTPKexAlgorithms;         // SFTP_KEX_ALGORITHMS: "+a,b" adds to the defaults, "a,b" replaces them
  std::string SFTPHostKeyAlgorithms;     // SFTP_HOST_KEY_ALGORITHMS: likewise
  std::string SFTPCiphers;               // SFTP_CIPHERS: likewise
  std::string SFTPMACs;                  // SFTP_MACS: likewise
  std::int64_t SFTPMaxStartups = 8;   // SFTP_MAX_STARTUPS: connections unauthenticated at once; 0 no limit
  std::int64_t SFTPPoolSize = 0;      // SFTP_POOL_SIZE: idle sessions kept for reuse; 0 none
  std::int64_t SFTPPoolIdleSec = 60;  // SFTP_POOL_IDLE: an idle session is closed after this long
  std::int64_t SFTPMaxSessions = 0;   // SFTP_MAX_SESSIONS: sessions open at once; 0 no limit
  std::int64_t SFTPPoolWaitSec = 30;  // SFTP_POOL_WAIT: wait for a session before answering 503
  std::int64_t SFTPIoTimeoutSec = 0;  // SFTP_IO_TIMEOUT: silence from the server while a reply is awaited; 0 none
  std::int64_t HTTPHeaderTimeoutSec = 60;  // HTTP_HEADER_TIMEOUT: a request's header block; 0 none
  std::int64_t HTTPIdleTimeoutSec = 75;    // HTTP_IDLE_TIMEOUT: a keep-alive connection between requests; 0 none
  std::int64_t HTTPSendTimeoutSec = 60;    // HTTP_SEND_TIMEOUT: a client that takes no byte of a reply; 0 none
  std::int64_t HTTPMaxConnections = 1024;  // HTTP_MAX_CONNECTIONS: open client connections; 0 no limit
  std::int64_t HTTPMaxConnectionsPerClient = 0;  // HTTP_MAX_CONNECTIONS_PER_CLIENT: from one address; 0 no limit
  std::int64_t ShutdownTimeoutSec = 30;    // SHUTDOWN_TIMEOUT: drain on SIGTERM or SIGINT
  bool AccessLog = false;                  // ACCESS_LOG: one log line per request
  std::string SFTPTestOverrides;  // SFTP_TEST_OVERRIDES: "any" (empty), "none" or host:port patterns
  std::int64_t ContentMaxBytes = 16 << 20;  // CONTENT_MAX_BYTES: bytes one preview reads at most
  std::int64_t ListMaxEntries = 1'000'000;  // LIST_MAX_ENTRIES: entries one listing holds at most
  std::string SFTPRoot;          // SFTP_ROOT: the one folder requests may reach; empty: the whole account
  std::string LinkSecret;        // LINK_SECRET: the key of signed download links; empty: no links
  std::int64_t LinkMaxAgeSec = 604800;  // LINK_MAX_AGE: the longest a signed link may stay valid
  std::int64_t AuthFailLimit = 20;      // AUTH_FAIL_LIMIT: refused keys from one address in 60 s; 0 off
  std::int64_t AuthFailBanSec = 60;     // AUTH_FAIL_BAN: how long such an address is refused
  std::string TrustedProxies;    // TRUSTED_PROXIES: addresses and CIDR blocks whose X-Forwarded-For counts
  bool Metrics = false;          // METRICS: Prometheus figures at /metrics
  bool ArchiveDeflate = false;          // ARCHIVE_COMPRESSION: "deflate" compresses zip entries; "store" (default) does not
  std::int64_t ArchiveMaxFiles = 100'000;  // ARCHIVE_MAX_FILES: entries (files, folders, links) one archive holds at most
  std::int64_t ArchiveMaxBytes = 0;        // ARCHIVE_MAX_BYTES: bytes of files one archive holds at most; 0 no limit
};

// The one settings value of the process; assigned once by initConfig before serving starts.
extern Config cfg;

void initConfig();
void loadEnvSimple(const std::string& filename);
// What initConfig found wrong, one line each: a setting that did not parse or was out of range
// and took its default (named, with its value's length only), a .env line set aside and why.
const std::vector<std::string>& configWarnings();
std::string getEnv(const std::string& key, const std::string& defVal);
std::int64_t getEnvInt(const std::string& key, std::int64_t defVal);
// getEnvInt, with defVal also for a value outside [min, max].
std::int64_t getEnvIntIn(const std::string& key, std::int64_t defVal, std::int64_t min, std::int64_t max);
