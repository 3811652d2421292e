#include "app/banner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "frame/settings_table.h"

void logBanner(const Config& c) {
  const std::string rule(50, '=');
  logLine(rule);
  const bool https = !c.TLSCertFile.empty() && !c.TLSKeyFile.empty();
  logLine("\xF0\x9F\x9A\x80 Vantorel Service running on port " + c.Port + (https ? " (HTTPS only)" : ""));
  if (https) logLine("\xF0\x9F\x94\x92 TLS certificate : " + c.TLSCertFile);
  logLine("\xF0\x9F\x93\x8D Target SFTP Server : " + c.SFTPHost + ":" + std::to_string(c.SFTPPort) +
          " (User: " + c.SFTPUser + ")");
  logLine("\xF0\x9F\x94\x91 API Key Protected : ********");  // the key itself never reaches the log
  if (c.SFTPPoolSize > 0) {
    const auto limit = [](std::int64_t n) { return n > 0 ? std::to_string(n) : std::string("no limit"); };
    logLine("\xE2\x99\xBB\xEF\xB8\x8F Session reuse : " + std::to_string(c.SFTPPoolSize) + " idle for " +
            std::to_string(c.SFTPPoolIdleSec) + " s, open at once " + limit(c.SFTPMaxSessions) + ", wait " +
            std::to_string(c.SFTPPoolWaitSec) + " s, start-ups at once " + limit(c.SFTPMaxStartups));
  }
  logLine("Endpoints:");
  logLine("  - GET  /health");
  logLine("  - GET  /api/sftp/test");
  logLine("  - GET  /api/sftp/list?path=.");
  logLine("  - GET  /api/sftp/download?path=/path/to/file.csv");
  logLine("  - GET  /api/sftp/content?path=/path/to/file.csv");
  logLine(rule);
}

void logSettingWarning(std::string_view text) {
  const std::string_view first = text.substr(0, text.find_first_of(" :"));
  if (findSetting(first) != nullptr) {
    logWarning(text, {{"setting", first}});
  } else {
    logWarning(text);
  }
}

void logWarnings(const Config& c, const std::vector<std::string>& startWarnings) {
  for (const std::string& line : configWarnings()) logSettingWarning(line);
  for (const std::string& line : startWarnings) logSettingWarning(line);
  if (c.APIKey.empty() && c.KeysFile.empty()) logSettingWarning("API_KEY is empty: every API request will be refused");
  if (std::FILE* file = std::fopen(c.KnownHosts.c_str(), "r")) {
    std::fclose(file);
  } else {
    const std::string why = std::strerror(errno);
    logSettingWarning("SFTP_KNOWN_HOSTS " + c.KnownHosts + " cannot be read (" + why + "); " +
                      (c.HostKey.empty() ? std::string("no host key is accepted, so every request will fail")
                                         : std::string("only the keys of SFTP_HOST_KEY are accepted")));
  }
}

void logFileReaderLine(std::string_view setting, std::string_view line) {
  constexpr std::string_view kWarning = "Warning: ";
  if (line.starts_with(kWarning)) {
    logWarning(line.substr(kWarning.size()), {{"setting", setting}});
  } else {
    logLine(line);
  }
}
