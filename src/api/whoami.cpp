#include <string>

#include "api/handlers.h"
#include "frame/key_table.h"
#include "frame/reply.h"

// Who the caller is and what the page needs to know before it shows anything: the key's name,
// folder as the caller sees it ("/": every path is named from the key's folder), rights (sorted)
// and expiry (RFC 3339 UTC, or null); the login folder's absolute path ("/" under a shared folder;
// empty when no session could be had, which the listing will then report) and whether links are
// signed; where the WebDAV tree is ("/dav/", or null when it is off). The session comes from the pool like a listing's, so with reuse on this costs no login.
void handleWhoami(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request&) {
  std::string home;
  if (auto session = s.Sessions.acquire(who.Folder)) {
    home = (*session)->confined() ? std::string("/") : (*session)->workingDirectory().value_or("");
  }
  std::string rights = "[";
  for (const auto& name : who.Rights.names()) {
    if (rights.size() > 1) rights += ',';
    json::appendString(rights, name);
  }
  rights += ']';
  writeJSON(w, 200,
            json::Object{{"expires", who.Expires ? json::Value(expiryText(*who.Expires)) : json::Value(json::Raw{"null"})},
                         {"folder", "/"},
                         {"home", std::move(home)},
                         {"links", s.Gate.Links.enabled()},
                         {"name", who.Name},
                         {"rights", json::Raw{std::move(rights)}},
                         {"success", true},
                         {"webdav", s.DavRoot.empty() ? json::Value(json::Raw{"null"}) : json::Value(s.DavRoot)}});
}
