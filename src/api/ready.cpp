#include <ctime>
#include <string>

#include "api/handlers.h"
#include "api/ready_cache.h"
#include "api/shared_folder_check.h"
#include "base/time_text.h"
#include "frame/reply.h"

namespace {

// Whether requests can be served now: a key is in force, and a session to the configured server
// can be had (an idle one of the pool, or a dial and login), through the pool like any request,
// so that SFTP_MAX_SESSIONS and the start-up gate hold; with SFTP_ROOT, its folder resolves. The
// session goes back (or is closed) as the check ends. Nothing here counts for the brake.
Result<void> readiness(const Services& s) {
  if (s.Gate.Keys.current()->size() == 0) {
    return fail("no API key is in force (set API_KEY or KEYS_FILE), so every API request would be refused");
  }
  auto session = s.Sessions.acquire();
  if (!session) return fail(session.error());
  if ((*session)->confined()) {
    if (auto folder = usableSharedFolder(**session, s.Sessions.settings()); !folder) return fail(folder.error());
  }
  return {};
}

}  // namespace

// Readiness, beside /health's liveness: 200 when requests can be served, else 503 with why.
// The outcome is kept a few seconds (ReadyCache), so probes cost the server no login each.
void handleReady(const Services& s, const Principal&, http::ResponseWriter& w, const http::Request&) {
  const ReadyCache::Check check = [&s] { return readiness(s); };
  const ReadyCache::Outcome outcome =
      s.Readiness != nullptr ? s.Readiness->get(check) : ReadyCache::Outcome{.Ready = check(),
                                                                            .CheckedAt = s.Gate.Time.UnixSeconds()};
  // A proxy must not answer a later probe with this one.
  w.header().set("Cache-Control", "no-store");
  if (!outcome.Ready) {
    writeError(w, 503, "Not ready: " + outcome.Ready.error().Text);
    return;
  }
  const ssh::DialSettings& server = s.Sessions.configured();
  writeJSON(w, 200,
            json::Object{
                {"status", "ready"},
                {"checked", rfc3339Local(static_cast<std::time_t>(outcome.CheckedAt))},
                {"sftp_host", server.Server.Host},
                {"sftp_port", server.Server.Port},
            });
}
