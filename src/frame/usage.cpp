#include "frame/usage.h"

#include "base/version.h"

std::string usageText() {
  std::string text = std::string(kProductName) + " " + std::string(kVersion) + R"( - relays one SFTP server to HTTP clients

Usage: vantorel            serve, with the settings below
       vantorel --help     this text (also -h)
       vantorel --version  the version

Settings come from the environment; a .env file in the working directory fills in those that are
unset or empty (NAME=value lines; no "export", and "# ..." after a value is part of it). A value
that does not parse takes its default (logged at start), except PORT, which ends the process.

  PORT                       HTTP port (8099)
  LISTEN_ADDRESS             IP address or host name (each of its addresses) to listen on; unusable: the process ends (every interface)
  API_KEY                    key the API requires (none: every API request is refused)
  SFTP_HOST, SFTP_PORT       the SFTP server (sftp.example.internal, 2223)
  SFTP_USERNAME              the account (reader)
  SFTP_PASSWORD              its password
  SFTP_PRIVATE_KEY           private key file to log in with; SFTP_PRIVATE_KEY_PASSPHRASE, SFTP_CERTIFICATE
  SFTP_KNOWN_HOSTS           accepted host keys (~/.ssh/known_hosts); SFTP_HOST_KEY adds keys
  SFTP_KEX_ALGORITHMS, SFTP_HOST_KEY_ALGORITHMS, SFTP_CIPHERS, SFTP_MACS
                             algorithm lists: "+a,b" adds, "a,b" replaces
  SFTP_TIMEOUT               seconds for a session's set-up (30; 0 none)
  SFTP_IO_TIMEOUT            seconds of silence from the server while awaiting a reply (0: none)
  SFTP_MAX_STARTUPS          connections logging in at once (8; 0 no limit)
  SFTP_POOL_SIZE             idle sessions kept for reuse (0: a session per request)
  SFTP_POOL_IDLE, SFTP_MAX_SESSIONS, SFTP_POOL_WAIT
                             pool: idle seconds (60), sessions at once (0), wait seconds (30)
  SFTP_ROOT                  the one folder requests may reach (none: the whole account)
  SFTP_TEST_OVERRIDES        servers the connection test may dial: any, none, host:port patterns
  LINK_SECRET, LINK_MAX_AGE  signed download links: secret (none: off), longest life (604800 s)
  AUTH_FAIL_LIMIT, AUTH_FAIL_BAN
                             wrong keys per address in 60 s (20; 0 off), then refused for (60 s)
  TRUSTED_PROXIES            proxies whose X-Forwarded-For names the client
  HTTP_HEADER_TIMEOUT, HTTP_IDLE_TIMEOUT, HTTP_SEND_TIMEOUT
                             seconds (60, 75, 60; 0 none)
  HTTP_MAX_CONNECTIONS       open client connections (1024; 0 no limit)
  HTTP_MAX_CONNECTIONS_PER_CLIENT
                             open connections from one address (0: no limit)
  CONTENT_MAX_BYTES          bytes one preview reads (16777216)
  LIST_MAX_ENTRIES           entries one listing holds (1000000)
  SHUTDOWN_TIMEOUT           seconds SIGTERM waits for requests in flight (30)
  ACCESS_LOG                 1: one log line per request, with the reason of a failure
  METRICS                    1: Prometheus metrics at /metrics, behind the key

Routes: /health, /api/sftp/test, /api/sftp/list, /api/sftp/download, /api/sftp/content,
/api/sftp/link, /metrics, the browser page at /ui/. More: the README, or
/usr/share/doc/vantorel and /usr/share/vantorel/vantorel.env.example when installed.
)";
  return text;
}
