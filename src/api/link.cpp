#include <chrono>
#include <string>

#include "api/handlers.h"
#include "base/decimal.h"
#include "frame/config.h"
#include "frame/reply.h"
#include "frame/signed_link.h"

namespace {

constexpr std::int64_t kDefaultLifetimeSec = 3600;

}  // namespace

// A signed link for one path, valid for expires_in seconds (at most LINK_MAX_AGE): to download a
// file (route=download, the default) or an archive of a folder (route=archive). It is made
// without asking the server: a link to a path that is not there fails when it is used.
void handleLink(http::ResponseWriter& w, const http::Request& r) {
  if (cfg.LinkSecret.empty()) {
    writeError(w, 404, "Signed links are off: set LINK_SECRET");
    return;
  }
  const std::string path = r.query("path");
  if (path.empty()) {
    writeError(w, 400, "Missing required parameter 'path'.");
    return;
  }
  const std::string route = r.query("route");
  if (!route.empty() && route != "download" && route != "archive") {
    writeError(w, 400, "Parameter 'route' must be download or archive.");
    return;
  }
  std::int64_t lifetime = std::min(kDefaultLifetimeSec, cfg.LinkMaxAgeSec);
  if (const std::string text = r.query("expires_in"); !text.empty()) {
    const Decimal d = parseDecimal(text);
    if (d.State == Decimal::Status::Malformed || d.Value <= 0) {
      writeError(w, 400, "Parameter 'expires_in' must be a positive number of seconds.");
      return;
    }
    lifetime = std::min(d.Value, cfg.LinkMaxAgeSec);
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t expires = now + lifetime;
  writeJSON(w, 200,
            json::Object{{"expires", expires},
                         {"success", true},
                         {"url", links::url(cfg.LinkSecret, route == "archive" ? kArchiveRoute : kDownloadRoute, path,
                                           expires)}});
}
