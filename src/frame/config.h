#pragma once

#include <cstdint>
#include <string>

// The service's settings, read once at start-up from the environment (a `.env` file fills in
// what the environment leaves unset or empty) and only read afterwards.
struct Config {
  std::string Port;          // PORT: HTTP listen port, as text
  std::string APIKey;        // API_KEY: empty means every guarded request is refused
  std::string SFTPHost;      // SFTP_HOST
  std::int64_t SFTPPort = 0; // SFTP_PORT
  std::string SFTPUser;      // SFTP_USERNAME
  std::string SFTPPassword;  // SFTP_PASSWORD
  std::int64_t TimeoutSec = 0;  // SFTP_TIMEOUT: bounds the TCP connect only
  std::string KnownHosts;    // SFTP_KNOWN_HOSTS: OpenSSH known_hosts file of accepted host keys
  std::string HostKey;       // SFTP_HOST_KEY: extra accepted keys for SFTPHost:SFTPPort
};

// The one settings value of the process; assigned once by initConfig before serving starts.
extern Config cfg;

void initConfig();
void loadEnvSimple(const std::string& filename);
std::string getEnv(const std::string& key, const std::string& defVal);
std::int64_t getEnvInt(const std::string& key, std::int64_t defVal);
