#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "api/handlers.h"
#include "api/ui.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/time_text.h"
#include "base/version.h"
#include "frame/config.h"
#include "frame/guard.h"
#include "frame/metrics.h"
#include "frame/reply.h"
#include "frame/usage.h"
#include "http/router.h"
#include "http/server.h"
#include "remote/session_pool.h"
#include "ssh/client_key.h"
#include "ssh/dial_settings.h"

namespace {

// What the start found wrong beyond the settings' own parsing, for the log after the banner.
std::vector<std::string> startWarnings;

void warn(std::string text) { startWarnings.push_back(std::move(text)); }

// The status reply: what the service is and which server it relays; it never contacts that server.
void handleHealth(http::ResponseWriter& w, const http::Request&) {
  writeJSON(w, 200,
            json::Object{
                {"service", std::string(kProductName)},
                {"status", "running"},
                {"version", std::string(kVersion)},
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

// One line each, after the banner: settings that took their default, .env lines set aside,
// settings that were ignored, and what will make every request fail.
void logWarnings() {
  for (const std::string& line : configWarnings()) logLine("Warning: " + line);
  for (const std::string& line : startWarnings) logLine("Warning: " + line);
  if (cfg.APIKey.empty()) logLine("Warning: API_KEY is empty: every API request will be refused");
  if (std::FILE* file = std::fopen(cfg.KnownHosts.c_str(), "r")) {
    std::fclose(file);
  } else {
    const std::string why = std::strerror(errno);
    logLine("Warning: SFTP_KNOWN_HOSTS " + cfg.KnownHosts + " cannot be read (" + why + "); " +
            (cfg.HostKey.empty() ? std::string("no host key is accepted, so every request will fail")
                                 : std::string("only the keys of SFTP_HOST_KEY are accepted")));
  }
}

}  // namespace

// Waits for SIGTERM or SIGINT (blocked in every thread, so only this one takes them) and
// begins the orderly stop.
void stopOnSignal(http::Server& server, sigset_t signals) {
  int signal = 0;
  sigwait(&signals, &signal);
  if (server.stopping()) return;  // a listener failed and the server has stopped on its own
  // Stopped first, so that the line is true when it appears: no connection is accepted after it.
  server.stop();
  logLine(std::string("Shutting down on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
          ": no new connections; finishing the requests in flight (at most " + std::to_string(cfg.ShutdownTimeoutSec) +
          " s)");
}

// Each relayed request holds a client socket and an SSH socket, and the default connection cap
// alone would meet the usual soft limit of 1024 descriptors: take what the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A listing's reply runs to hundreds of KiB. By default the allocator maps such blocks afresh
// and unmaps them when freed, and trims each thread's arena after a request, so the next request
// touches new pages: about 350 page faults per listing of 1,000 entries. Keeping up to a few MiB
// for the next request avoids them.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// The key is read once here; a key that cannot be used is named in the log, and every request
// then fails with the same words rather than the process refusing to start.
ssh::Credentials credentials() {
  ssh::Credentials login;
  login.User = cfg.SFTPUser;
  login.Password = cfg.SFTPPassword;
  if (cfg.SFTPPrivateKey.empty()) {
    if (!cfg.SFTPCertificate.empty()) warn("SFTP_CERTIFICATE is ignored: SFTP_PRIVATE_KEY is not set");
    return login;
  }
  auto key = ssh::ClientKey::load(cfg.SFTPPrivateKey, cfg.SFTPPrivateKeyPassphrase, cfg.SFTPCertificate);
  if (key) {
    login.Key = std::move(*key);
  } else {
    login.KeyError = key.error().Text;
    warn("SFTP_PRIVATE_KEY: " + login.KeyError + "; every request will fail until this is fixed");
  }
  return login;
}

// The defaults with the operator's changes; a setting with a name libssh does not know is left
// out as a whole, and says so.
ssh::Offer algorithms() {
  struct Setting {
    std::string_view Name;
    const std::string& Value;
    ssh::AlgorithmList List;
  };
  const Setting settings[] = {
      {"SFTP_KEX_ALGORITHMS", cfg.SFTPKexAlgorithms, ssh::AlgorithmList::KeyExchange},
      {"SFTP_HOST_KEY_ALGORITHMS", cfg.SFTPHostKeyAlgorithms, ssh::AlgorithmList::HostKeys},
      {"SFTP_CIPHERS", cfg.SFTPCiphers, ssh::AlgorithmList::Ciphers},
      {"SFTP_MACS", cfg.SFTPMACs, ssh::AlgorithmList::Macs},
  };
  ssh::Offer offer = ssh::defaultOffer();
  for (const Setting& s : settings) {
    if (s.Value.empty()) continue;
    if (auto applied = ssh::applyAlgorithmSetting(offer, s.List, s.Value); !applied) {
      warn(std::string(s.Name) + " is ignored: " + applied.error().Text);
    }
  }
  return offer;
}

ssh::DialSettings dialSettings() {
  return ssh::DialSettings{
      .Server = {cfg.SFTPHost, cfg.SFTPPort},
      .Login = credentials(),
      .Algorithms = algorithms(),
      .HostKeys = {cfg.KnownHosts, cfg.HostKey, "SFTP_HOST_KEY"},
      .UseExtraKeys = true,
      .TimeoutSec = cfg.TimeoutSec,
      .IoTimeoutSec = cfg.SFTPIoTimeoutSec,
  };
}

remote::PoolSettings poolSettings() {
  return remote::PoolSettings{
      .MaxStartups = cfg.SFTPMaxStartups,
      .Size = cfg.SFTPPoolSize,
      .IdleSec = cfg.SFTPPoolIdleSec,
      .MaxSessions = cfg.SFTPMaxSessions,
      .WaitSec = cfg.SFTPPoolWaitSec,
      .SharedFolder = cfg.SFTPRoot,
  };
}

// Where to listen: LISTEN_ADDRESS (an address or a host name; empty: every interface) and PORT.
std::string listenAddress() { return cfg.ListenAddress + ":" + cfg.Port; }

// TRUSTED_PROXIES; a list with an item that is no address or block is ignored as a whole, so
// that a mistyped entry never trusts more than was meant.
http::TrustedProxies trustedProxies() {
  auto proxies = http::TrustedProxies::parse(cfg.TrustedProxies);
  if (proxies) return std::move(*proxies);
  warn("TRUSTED_PROXIES is ignored: " + proxies.error().Text + "; no proxy is trusted");
  return {};
}

http::ServerOptions serverOptions() {
  return http::ServerOptions{
      .HeaderTimeout = std::chrono::seconds(cfg.HTTPHeaderTimeoutSec),
      .IdleTimeout = std::chrono::seconds(cfg.HTTPIdleTimeoutSec),
      .SendTimeout = std::chrono::seconds(cfg.HTTPSendTimeoutSec),
      .MaxConnections = cfg.HTTPMaxConnections,
      .MaxConnectionsPerClient = cfg.HTTPMaxConnectionsPerClient,
      // The failure envelope, as every other failure of the service.
      .RefusalBody = json::encode(json::Object{{"message", "Too many connections"}, {"success", false}}),
      .AccessLog = cfg.AccessLog,
      .MaskedQueryKeys = {"api_key", "password", "signature"},
      .Proxies = trustedProxies(),
      .OnRequest = nullptr,  // set when metrics are on
      .DrainTimeout = std::chrono::seconds(cfg.ShutdownTimeoutSec),
  };
}

// --help, --version, or the usage on stderr for anything else; none: serve.
std::optional<int> commandLine(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(usageText().c_str(), stdout);
    return EXIT_SUCCESS;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("%s %s\n", std::string(kProductName).c_str(), std::string(kVersion).c_str());
    return EXIT_SUCCESS;
  }
  std::fprintf(stderr, "vantorel: unknown argument %s\n\n%s", quoted(arg).c_str(), usageText().c_str());
  return 2;
}

// The figures of /metrics: the server's and the pool's read in at each scrape.
http::Handler metricsHandler(Metrics& metrics, http::Server* const& server) {
  return [&metrics, &server](http::ResponseWriter& w, const http::Request&) {
    const remote::PoolCounts sessions = remote::sessionPool().counts();
    const std::string text = metrics.exposition({
        .OpenConnections = server != nullptr ? server->openConnections() : 0,
        .RefusedConnections = server != nullptr ? server->refusedConnections() : 0,
        .IdleSessions = sessions.Idle,
        .SessionsInUse = sessions.InUse,
    });
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.header().set("Content-Length", std::to_string(text.size()));
    w.writeHeader(200);
    (void)w.write(text);
  };
}

int main(int argc, char** argv) {
  if (const auto exit = commandLine(argc, argv)) return *exit;
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is an error value, not a signal
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts, so all inherit it
  tzset();
  raiseDescriptorLimit();
  tuneAllocator();
  initConfig();
  // Never destroyed: connection threads may still record into it while the process exits.
  Metrics* const metrics = cfg.Metrics ? new Metrics() : nullptr;
  remote::PoolObserver observer;
  if (metrics != nullptr) {
    observer.Dialled = [metrics](bool ok, std::chrono::steady_clock::duration took) { metrics->dial(ok, took); };
    observer.QueuedForStartup = [metrics] { metrics->startupWait(); };
  }
  remote::startSessions(poolSettings(), dialSettings(), std::move(observer));

  http::Router router;
  router.handle("/", handleHealth);
  router.handle("/health", handleHealth);
  router.handle("/api/sftp/test", authMiddleware(handleTest));
  router.handle("/api/sftp/list", authMiddleware(handleList));
  router.handle(std::string(kDownloadRoute), authMiddleware(handleDownload, kDownloadRoute));
  router.handle("/api/sftp/content", authMiddleware(handleContent));
  router.handle("/api/sftp/link", authMiddleware(handleLink));
  router.handle(std::string(kArchiveRoute), authMiddleware(handleArchive, kArchiveRoute));
  http::Server* serving = nullptr;  // set once the server exists, before the first request
  if (metrics != nullptr) router.handle("/metrics", authMiddleware(metricsHandler(*metrics, serving)));
  registerUI(router);

  const std::string address = listenAddress();
  http::ServerOptions options = serverOptions();
  if (metrics != nullptr) {
    options.OnRequest = [metrics](const http::Request& r, int status, std::uint64_t bytes,
                                  std::chrono::steady_clock::duration took) {
      metrics->request(r.Path, status, bytes, took);
    };
  }
  logBanner();
  logWarnings();
  http::Server server(std::move(options));
  serving = &server;
  std::thread signalWaiter(stopOnSignal, std::ref(server), stopSignals);
  const auto err = server.listenAndServe(
      address, [router = std::move(router)](http::ResponseWriter& w, const http::Request& r) { router.serve(w, r); });
  if (err) {
    // The server has stopped and drained, and its connection threads have ended.
    logLine("Server error: " + err->Text);
    remote::sessionPool().closeIdle();
    pthread_kill(signalWaiter.native_handle(), SIGTERM);  // ends its wait; it finds the server stopped
    signalWaiter.join();
    return EXIT_FAILURE;
  }
  signalWaiter.join();  // it has stopped the server
  const bool drained = server.drain();
  remote::sessionPool().closeIdle();
  logLine(drained ? "Shutdown complete" : "Shutdown complete: requests still running after " +
                                              std::to_string(cfg.ShutdownTimeoutSec) + " s were ended");
  // Threads that were ended may still be unwinding; the process leaves without running the
  // destructors of its globals under them.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
