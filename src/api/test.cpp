#include <chrono>
#include <optional>
#include <string>

#include "api/handlers.h"
#include "api/session_error.h"
#include "api/shared_folder_check.h"
#include "api/test_target.h"
#include "base/decimal.h"
#include "base/version.h"
#include "frame/reply.h"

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

void handleTest(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const ssh::DialSettings& configured = s.Sessions.configured();
  const std::string host = queryParam(r, {kTestQuery, "host"});
  const std::string port = queryParam(r, {kTestQuery, "port"});
  const std::string user = queryParam(r, {kTestQuery, "username"});
  const std::string password = queryParam(r, {kTestQuery, "password"});
  // Any override at all, even one naming the configured server, is the key's own choice of target.
  const bool overrides = !host.empty() || !port.empty() || !user.empty() || !password.empty();
  if (overrides && !who.Rights.has(Right::TestOverrides)) {
    writeNotAllowed(w, Right::TestOverrides);
    return;
  }
  const ssh::DialSettings target =
      remote::withOverrides(configured, host, portOverride(port), user, password);
  // Another server than the configured one, or another login, only as the operator allows, and
  // before anything is dialled: the test must not probe hosts, ports or accounts for a key holder.
  if (target.Server != configured.Server &&
      !testTargetAllowed(s.TestOverrides, target.Server.Host, target.Server.Port)) {
    writeError(w, 403, "Connection test to " + target.Server.text() + " is not allowed");
    return;
  }
  const bool ownLogin = !user.empty() || !password.empty();
  if (ownLogin && !testLoginAllowed(s.TestOverrides)) {
    writeError(w, 403, "Connection test with another username or password is not allowed");
    return;
  }
  const json::Object where{{"host", configured.Server.Host}, {"port", configured.Server.Port}};
  const auto failed = [&](std::string message, std::chrono::steady_clock::time_point start) {
    json::Object reply = where;
    reply.emplace("success", false);
    reply.emplace("message", std::move(message));
    reply.emplace("duration_ms", elapsedMs(start));
    writeJSON(w, 200, reply);
  };

  // A login with the caller's own username or password is a guess until the server takes it: open
  // while it is tried, so that guesses sent at once cannot pass the brake together.
  std::optional<FailureBrake::Attempt> guess;
  if (ownLogin) {
    auto opened = s.Gate.Brake.attempt(r.Client, s.Gate.Time.Steady());
    if (!opened) {
      writeBraked(w, opened.error());
      return;
    }
    guess.emplace(std::move(*opened));
  }

  const auto start = std::chrono::steady_clock::now();
  auto session = s.Sessions.fresh(target, who.Folder);
  // Only a refused login counts: a server that cannot be reached, or is busy, tells nothing of it.
  if (guess && !session && session.error().Kind == ErrorKind::LoginRefused) guess->refused(s.Gate.Time.Steady());
  guess.reset();
  if (!session && session.error().Kind == ErrorKind::Busy) {
    writeBusy(w, session.error());
    return;
  }
  if (!session) {
    failed("SFTP connection failed: " + session.error().Text, start);
    return;
  }

  // The directory and the count are best effort: a failure leaves an empty directory text or a
  // short count. Confined to a shared folder, the session's folder is that one, shown as "/";
  // a shared folder that cannot be used fails the test, as it fails every listing.
  std::string pwd;
  std::string listed = ".";
  if ((*session)->confined()) {
    auto folder = usableSharedFolder(**session, s.Sessions.settings());
    if (!folder) {
      failed(folder.error().Text, start);
      return;
    }
    pwd = "/";
    listed = std::move(*folder);
  } else {
    pwd = (*session)->workingDirectory().value_or("");
  }
  const std::size_t fileCount =
      listed.empty() ? 0 : (*session)->readDirectory(listed, s.Limits.ListMaxEntries, s.Limits.ListMaxBytes).Entries.size();
  json::Object reply = where;
  reply.emplace("success", true);
  reply.emplace("message", "Successfully connected to SFTP server (" + configured.Server.text() + ")");
  reply.emplace("driver", driver());
  reply.emplace("current_dir", pwd);
  reply.emplace("file_count", fileCount);
  reply.emplace("duration_ms", elapsedMs(start));
  writeJSON(w, 200, reply);
}
