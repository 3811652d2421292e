#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include "api/handlers.h"
#include "base/log.h"
#include "base/time_text.h"
#include "frame/config.h"
#include "frame/guard.h"
#include "frame/reply.h"
#include "http/router.h"
#include "http/server.h"

namespace {

// The status reply: what the service is and which server it relays; it never contacts that server.
void handleHealth(http::ResponseWriter& w, const http::Request&) {
  writeJSON(w, 200,
            json::Object{
                {"service", "Quenlar Vantorel Service"},
                {"status", "running"},
                {"version", "1.0.0"},
                {"time", rfc3339Local(std::time(nullptr))},
                {"sftp_host", cfg.SFTPHost},
                {"sftp_port", cfg.SFTPPort},
                {"sftp_user", cfg.SFTPUser},
            });
}

void logBanner() {
  const std::string rule(50, '=');
  logLine(rule);
  logLine("\xF0\x9F\x9A\x80 Vantorel Service running on port " + cfg.Port);
  logLine("\xF0\x9F\x93\x8D Target SFTP Server : " + cfg.SFTPHost + ":" + std::to_string(cfg.SFTPPort) +
          " (User: " + cfg.SFTPUser + ")");
  logLine("\xF0\x9F\x94\x91 API Key Protected : ********");  // the key itself never reaches the log
  if (cfg.SFTPPoolSize > 0) {
    const auto limit = [](std::int64_t n) { return n > 0 ? std::to_string(n) : std::string("no limit"); };
    logLine("\xE2\x99\xBB\xEF\xB8\x8F Session reuse : " + std::to_string(cfg.SFTPPoolSize) + " idle for " +
            std::to_string(cfg.SFTPPoolIdleSec) + " s, open at once " + limit(cfg.SFTPMaxSessions) + ", wait " +
            std::to_string(cfg.SFTPPoolWaitSec) + " s, start-ups at once " + limit(cfg.SFTPMaxStartups));
  }
  logLine("Endpoints:");
  logLine("  - GET  /health");
  logLine("  - GET  /api/sftp/test");
  logLine("  - GET  /api/sftp/list?path=.");
  logLine("  - GET  /api/sftp/download?path=/path/to/file.csv");
  logLine("  - GET  /api/sftp/content?path=/path/to/file.csv");
  logLine(rule);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is an error value, not a signal
  tzset();
  initConfig();

  http::Router router;
  router.handle("/", handleHealth);
  router.handle("/health", handleHealth);
  router.handle("/api/sftp/test", authMiddleware(handleTest));
  router.handle("/api/sftp/list", authMiddleware(handleList));
  router.handle("/api/sftp/download", authMiddleware(handleDownload));
  router.handle("/api/sftp/content", authMiddleware(handleContent));

  const std::string address = ":" + cfg.Port;
  logBanner();
  const Error err = http::listenAndServe(
      address, [&router](http::ResponseWriter& w, const http::Request& r) { router.serve(w, r); });
  logLine("Server error: " + err.Text);
  return EXIT_FAILURE;
}
