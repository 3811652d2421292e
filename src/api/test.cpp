#include <chrono>
#include <string>

#include "api/handlers.h"
#include "api/session_error.h"
#include "api/test_target.h"
#include "base/decimal.h"
#include "base/version.h"
#include "frame/config.h"
#include "frame/reply.h"
#include "remote/session_pool.h"

namespace {

// Identifies this relay in every successful connection test.
std::string driver() {
  return std::string(kProductName) + " " + std::string(kVersion) + " (libssh transport, own SFTP v3 client)";
}

// The port override: 0 (no override) unless the text is a decimal number, which is clamped to
// the 64-bit range; 0 and negative values leave the configured port in force.
std::int64_t portOverride(std::string_view text) {
  const Decimal d = parseDecimal(text);
  return d.State == Decimal::Status::Malformed ? 0 : d.Value;
}

std::int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void handleTest(http::ResponseWriter& w, const http::Request& r) {
  const std::string overrideHost = r.query("host");
  const std::string overrideUser = r.query("username");
  const std::string overridePass = r.query("password");
  const std::int64_t overridePort = portOverride(r.query("port"));

  // Another server than the configured one only as the operator allows, and before anything is
  // dialled: the test must not probe hosts and ports for a key holder.
  const std::string host = overrideHost.empty() ? cfg.SFTPHost : overrideHost;
  const std::int64_t port = overridePort > 0 ? overridePort : cfg.SFTPPort;
  const bool configured = host == cfg.SFTPHost && port == cfg.SFTPPort;
  if (!configured && !testTargetAllowed(cfg.SFTPTestOverrides, host, port)) {
    writeError(w, 403, "Connection test to " + host + ":" + std::to_string(port) + " is not allowed");
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  auto session = remote::connectSFTP(overrideHost, overridePort, overrideUser, overridePass);
  if (!session && session.error().Kind == ErrorKind::Busy) {
    writeBusy(w, session.error());
    return;
  }
  if (!session) {
    writeJSON(w, 200,
              json::Object{{"success", false},
                           {"message", "SFTP connection failed: " + session.error().Text},
                           {"duration_ms", elapsedMs(start)},
                           {"host", cfg.SFTPHost},
                           {"port", cfg.SFTPPort}});
    return;
  }

  // Both requests are best effort: a failure leaves an empty directory text or a short count.
  // Confined to a shared folder, the session's folder is that one, shown as "/".
  std::string pwd;
  std::string listed = ".";
  if ((*session)->confined()) {
    auto folder = (*session)->resolve("/");
    if (folder) pwd = "/";
    listed = folder.value_or("");
  } else {
    pwd = (*session)->workingDirectory().value_or("");
  }
  const auto fileCount =
      listed.empty()
          ? std::int64_t{0}
          : static_cast<std::int64_t>(
                (*session)->readDirectory(listed, static_cast<std::size_t>(cfg.ListMaxEntries)).Entries.size());
  std::string message =
      "Successfully connected to SFTP server (" + cfg.SFTPHost + ":" + std::to_string(cfg.SFTPPort) + ")";
  const std::int64_t duration = elapsedMs(start);

  writeJSON(w, 200,
            json::Object{{"success", true},
                         {"message", std::move(message)},
                         {"driver", driver()},
                         {"current_dir", pwd},
                         {"file_count", fileCount},
                         {"duration_ms", duration},
                         {"host", cfg.SFTPHost},
                         {"port", cfg.SFTPPort}});
}
