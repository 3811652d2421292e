#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The service's settings, read once at start-up from the environment (a `.env` file fills in
// what the environment leaves unset or empty) and only read afterwards. Each member's name,
// default and reader are in the settings table (frame/settings_table); Config{} is all empty.
struct Config {
  std::string Port;  // PORT: HTTP listen port, as text
  std::string ListenAddress;  // LISTEN_ADDRESS: the address or host name to listen on; empty: every interface
  std::string TLSCertFile;  // TLS_CERT_FILE: the certificate chain in PEM; with TLSKeyFile, HTTPS; empty: plain HTTP
  std::string TLSKeyFile;  // TLS_KEY_FILE: its private key in PEM
  std::string APIKey;  // API_KEY: the key named "default"; empty: none
  std::string APIKeyRights;  // API_KEY_RIGHTS: the rights of "default", as a keys file writes them
  std::string KeysFile;  // KEYS_FILE: the file of named keys, each with a folder and rights; empty: none
  std::string SFTPHost;  // SFTP_HOST
  std::int64_t SFTPPort;  // SFTP_PORT
  std::string SFTPUser;  // SFTP_USERNAME
  std::string SFTPPassword;  // SFTP_PASSWORD
  std::int64_t TimeoutSec;  // SFTP_TIMEOUT: bounds a session's whole set-up; 0 none
  std::string KnownHosts;  // SFTP_KNOWN_HOSTS: OpenSSH known_hosts file of accepted host keys
  std::string HostKey;  // SFTP_HOST_KEY: extra accepted keys for SFTPHost:SFTPPort
  std::string SFTPPrivateKey;  // SFTP_PRIVATE_KEY: path of the key to log in with; empty none
  std::string SFTPPrivateKeyPassphrase;  // SFTP_PRIVATE_KEY_PASSPHRASE: for an encrypted key
  std::string SFTPCertificate;  // SFTP_CERTIFICATE: OpenSSH user certificate for the key
  std::string SFTPKexAlgorithms;  // SFTP_KEX_ALGORITHMS: "+a,b" adds to the defaults, "a,b" replaces them
  std::string SFTPHostKeyAlgorithms;  // SFTP_HOST_KEY_ALGORITHMS: likewise
  std::string SFTPCiphers;  // SFTP_CIPHERS: likewise
  std::string SFTPMACs;  // SFTP_MACS: likewise
  std::int64_t SFTPMaxStartups;  // SFTP_MAX_STARTUPS: connections unauthenticated at once; 0 no limit
  std::int64_t SFTPPoolSize;  // SFTP_POOL_SIZE: idle sessions kept for reuse; 0 none
  std::int64_t SFTPPoolIdleSec;  // SFTP_POOL_IDLE: an idle session is closed after this long
  std::int64_t SFTPMaxSessions;  // SFTP_MAX_SESSIONS: sessions open at once; 0 no limit
  std::int64_t SFTPPoolWaitSec;  // SFTP_POOL_WAIT: wait for a session before answering 503
  std::int64_t SFTPStreams;  // SFTP_STREAMS: sessions one large download is read over at once; 1 its own alone
  std::int64_t SFTPStreamMinBytes;  // SFTP_STREAM_MIN_BYTES: the smallest download read over several
  std::int64_t SFTPIoTimeoutSec;  // SFTP_IO_TIMEOUT: silence from the server while a reply is awaited; 0 none
  std::int64_t HTTPHeaderTimeoutSec;  // HTTP_HEADER_TIMEOUT: a request's header block; 0 none
  std::int64_t HTTPIdleTimeoutSec;  // HTTP_IDLE_TIMEOUT: a keep-alive connection between requests; 0 none
  std::int64_t HTTPSendTimeoutSec;  // HTTP_SEND_TIMEOUT: a client that takes no byte of a reply; 0 none
  std::int64_t HTTPMaxConnections;  // HTTP_MAX_CONNECTIONS: open client connections; 0 no limit
  std::int64_t HTTPMaxConnectionsPerClient;  // HTTP_MAX_CONNECTIONS_PER_CLIENT: from one address; 0 no limit
  std::int64_t ShutdownTimeoutSec;  // SHUTDOWN_TIMEOUT: drain on SIGTERM or SIGINT
  bool AccessLog;  // ACCESS_LOG: one log line per request
  std::string LogFormat;  // LOG_FORMAT: "text" or "json"
  std::string SFTPTestOverrides;  // SFTP_TEST_OVERRIDES: "any" (empty), "none" or host:port patterns
  std::int64_t ContentMaxBytes;  // CONTENT_MAX_BYTES: bytes one preview reads at most
  std::int64_t ListMaxEntries;  // LIST_MAX_ENTRIES: entries one listing holds at most
  std::int64_t ListMaxBytes;  // LIST_MAX_BYTES: bytes of names and paths one listing or archive holds at most
  std::string SFTPRoot;  // SFTP_ROOT: the one folder requests may reach; empty: the whole account
  std::string LinkSecret;  // LINK_SECRET: the key of signed download links; empty: no links
  std::int64_t LinkMaxAgeSec;  // LINK_MAX_AGE: the longest a signed link may stay valid
  std::int64_t AuthFailLimit;  // AUTH_FAIL_LIMIT: refused keys from one address in 60 s; 0 off
  std::int64_t AuthFailBanSec;  // AUTH_FAIL_BAN: how long such an address is refused
  std::string TrustedProxies;  // TRUSTED_PROXIES: addresses and CIDR blocks whose X-Forwarded-For counts
  bool Metrics;  // METRICS: Prometheus figures at /metrics
  bool MetricsByKey;  // METRICS_BY_KEY: the request counter also by key name
  std::string ArchiveCompression;  // ARCHIVE_COMPRESSION: "store" or "deflate"
  bool ArchiveDeflate;  // ArchiveCompression is "deflate": zip entries are compressed
  std::int64_t ArchiveMaxFiles;  // ARCHIVE_MAX_FILES: entries (files, folders, links) one archive holds at most
  std::int64_t ArchiveMaxBytes;  // ARCHIVE_MAX_BYTES: bytes of files one archive holds at most; 0 no limit
  std::int64_t UploadMaxBytes;  // UPLOAD_MAX_BYTES: bytes one upload may have; 0 no limit
  std::int64_t UploadExpiresSec;  // UPLOAD_EXPIRES_SEC: how long a resumable upload may take from its start
  bool WebDAV;  // WEBDAV: the WebDAV tree at /dav/
  std::string WebDAVProperties;  // WEBDAV_PROPERTIES: the SQLite file of the WebDAV dead properties
};

// The one settings value of the process; assigned once by initConfig before serving starts.
extern Config cfg;

// The settings as the environment and ./.env give them, and what was wrong, one line each: a
// .env line set aside and why; a value that seems to hold a comment; a value that did not parse
// or was out of range and took its default (the value is named unless the setting is a secret);
// a variable with a settings prefix that no setting reads, with the closest setting's name.
struct ConfigReading {
  Config Settings;
  std::vector<std::string> Warnings;
};
ConfigReading readConfig();

// Sets cfg and configWarnings from readConfig.
void initConfig();
const std::vector<std::string>& configWarnings();
