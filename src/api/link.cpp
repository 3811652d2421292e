#include <algorithm>
#include <cstdint>
#include <string>

#include "api/handlers.h"
#include "api/inline_type.h"
#include "api/routes.h"
#include "base/decimal.h"
#include "frame/reply.h"

namespace {

constexpr std::int64_t kDefaultLifetimeSec = 3600;

// "download or archive": the names of the routes a link may lead to.
std::string routeChoice() {
  const std::vector<std::string_view> names = linkRouteNames();
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

// A signed link for one path, valid for expires_in seconds (at most LINK_MAX_AGE), to one of the
// routes that take links (route=download, the default, or archive); a download link with inline=1
// shows the file in the browser where its type allows. It is made without asking the server: a
// link to a path that is not there fails when it is used. The key must hold the right of the
// route linked to.
void handleLink(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const links::Signer& signer = s.Gate.Links;
  if (!signer.enabled()) {
    writeError(w, 404, "Signed links are off: set LINK_SECRET");
    return;
  }
  const std::string path = queryParam(r, {kLinkQuery, "path"});
  if (path.empty()) {
    writeError(w, 400, "Missing required parameter 'path'.");
    return;
  }
  const std::string name = queryParam(r, {kLinkQuery, "route"});
  const Route* route = linkRoute(name.empty() ? std::string_view("download") : std::string_view(name));
  if (route == nullptr) {
    writeError(w, 400, "Parameter 'route' must be " + routeChoice() + ".");
    return;
  }
  const std::optional<bool> shown = inlineParameter(queryParam(r, {kLinkQuery, "inline"}));
  if (!shown) {
    writeError(w, 400, kInlineParameterRefused);
    return;
  }
  if (*shown && route != linkRoute("download")) {
    writeError(w, 400, "Parameter 'inline' is for download links only.");
    return;
  }
  // A link serves what its maker could reach: no archive links from a key that may not archive.
  if (route->Needs && !who.Rights.has(*route->Needs)) {
    writeNotAllowed(w, *route->Needs);
    return;
  }
  std::int64_t lifetime = std::min(kDefaultLifetimeSec, signer.maxAgeSec());
  if (const std::string text = queryParam(r, {kLinkQuery, "expires_in"}); !text.empty()) {
    const Decimal d = parseDecimal(text);
    if (d.State == Decimal::Status::Malformed || d.Value <= 0) {
      writeError(w, 400, "Parameter 'expires_in' must be a positive number of seconds.");
      return;
    }
    lifetime = std::min(d.Value, signer.maxAgeSec());
  }
  // A link lives no longer than its key.
  const std::int64_t expires = std::min(s.Gate.Time.UnixSeconds() + lifetime, who.Expires.value_or(INT64_MAX));
  writeJSON(w, 200,
            json::Object{{"expires", expires},
                         {"success", true},
                         {"url", signer.url(route->Path, path, expires, who.Name, *shown)}});
}
