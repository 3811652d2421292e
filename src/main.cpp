#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "api/shared_folder_check.h"
#include "app/banner.h"
#include "app/command_line.h"
#include "app/process.h"
#include "app/values.h"
#include "dav/dav_handler.h"
#include "dav/lock_table.h"
#include "base/log.h"
#include "frame/config.h"
#include "frame/key_file.h"
#include "frame/usage.h"
#include "http/server.h"

// Wires the service: settings, then the values made from them, then the server. Every value is
// declared before what uses it, so that each outlives its users.
int main(int argc, char** argv) {
  if (const auto exit = commandLine(argc, argv, usageText(routesHelp()))) return *exit;
  const sigset_t stopSignals = prepareProcess();
  initConfig();
  const Config& c = cfg;
  setLogFormat(c.LogFormat == "json" ? LogFormat::Json : LogFormat::Text);
  const auto defaultRights = defaultKeyRights(c);
  if (!defaultRights) {
    logRecord({.Level = LogLevel::Error,
               .Message = defaultRights.error().Text + "; the process ends rather than grant what was not meant",
               .Fields = {{"setting", "API_KEY_RIGHTS"}}});
    return EXIT_FAILURE;
  }

  Warnings warnings;
  const std::unique_ptr<Metrics> metrics =
      c.Metrics ? std::make_unique<Metrics>(routeLabels(), c.MetricsByKey) : nullptr;
  remote::SessionPool sessions(poolSettings(c), dialSettings(c, warnings), remote::dialSession,
                               poolObserver(metrics.get()));
  const Clock clock = Clock::system();
  const links::Signer signer(c.LinkSecret, c.LinkMaxAgeSec);
  const uploads::UploadTokens uploadTokens(c.LinkSecret, c.UploadExpiresSec);
  FailureBrake brake(c.AuthFailLimit, std::chrono::seconds(c.AuthFailBanSec));
  const std::string address = listenAddress(c);
  const auto tls = tlsCertificates(c, warnings);
  if (!tls) {
    logRecord({.Level = LogLevel::Error,
               .Message = tls.error().Text + "; the process ends rather than serve plain HTTP",
               .Fields = {{"setting", "TLS_CERT_FILE"}}});
    return EXIT_FAILURE;
  }
  http::Server server(serverOptions(c, warnings, metrics.get(), tls->get()));

  logBanner(c);
  logWarnings(c, warnings);
  KeyFile keys(c.KeysFile, c.APIKey.empty() ? std::nullopt : std::optional<std::string>(c.APIKey), clock,
               [](const std::string& line) { logFileReaderLine("KEYS_FILE", line); }, *defaultRights);
  const Access access{.Keys = keys, .Links = signer, .Brake = brake, .Time = clock};
  ReadyCache readiness(clock);
  const Services services{
      .Gate = access,
      .Sessions = sessions,
      .Limits = requestLimits(c),
      .TestOverrides = c.SFTPTestOverrides,
      .Figures = metrics.get(),
      .ServerFigures =
          [&server] {
            return Metrics::Snapshot{.OpenConnections = server.openConnections(),
                                     .RefusedConnections = server.refusedConnections(),
                                     .EvictedConnections = server.evictedConnections()};
          },
      .Uploads = &uploadTokens,
      .Readiness = &readiness,
      .DavRoot = c.WebDAV ? std::string(kDavRoute) + "/" : std::string(),
  };
  // The WebDAV tree's values; a properties file that cannot be opened ends the process rather than
  // serve a tree that loses what clients set.
  const auto properties = propertyStore(c);
  if (!properties) {
    logRecord({.Level = LogLevel::Error,
               .Message = properties.error().Text + "; the process ends, as WEBDAV is on",
               .Fields = {{"setting", "WEBDAV_PROPERTIES"}}});
    return EXIT_FAILURE;
  }
  dav::MemoryLockTable locks;
  const dav::DavServices davServices{
      .Api = services, .Prefix = kDavRoute, .Properties = **properties, .Locks = locks};
  std::vector<PluggedRoute> plugged;
  if (c.WebDAV) {
    plugged.push_back({.Path = kDavRoute, .Handle = [&davServices](const Principal& who, http::ResponseWriter& w,
                                                                   const http::Request& r) {
                         dav::handleDav(davServices, who, w, r);
                       }});
  }
  const std::jthread folderCheck([&sessions] { warnOfUnusableSharedFolder(sessions); });
  const StopSignals stopper(stopSignals, [&server, &c](int signal) {
    if (server.stopping()) return;  // a listener failed, and the server is ending already
    // Stopped first, so that the line is true when it appears: no connection is accepted after it.
    server.stop();
    logLine(std::string("Shutting down on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
            ": no new connections; finishing the requests in flight (at most " +
            std::to_string(c.ShutdownTimeoutSec) + " s)");
  }, [&keys, &tls] {
    keys.reload("SIGHUP");
    if (*tls) (*tls)->reload("SIGHUP");
  });
  const auto err = server.listenAndServe(address, [router = makeRouter(services, plugged)](http::ResponseWriter& w,
                                                                                 const http::Request& r) {
    router.serve(w, r);
  });
  if (err) {
    // The server has stopped and drained, and its connection threads have ended.
    logRecord({.Level = LogLevel::Error, .Message = "Server error: " + err->Text});
    sessions.closeIdle();
    return EXIT_FAILURE;
  }
  const bool drained = server.drain();
  sessions.closeIdle();
  logLine(drained ? "Shutdown complete" : "Shutdown complete: requests still running after " +
                                              std::to_string(c.ShutdownTimeoutSec) + " s were ended");
  // Requests that were ended may still be unwinding on their threads; leaving at once spares
  // waiting for them, and everything they use is still in place.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
