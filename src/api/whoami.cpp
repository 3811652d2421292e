#include <string>

#include "api/handlers.h"
#include "frame/reply.h"

// Who the caller is and what the page needs to know before it shows anything: the login folder's
// absolute path ("/" under a shared folder; empty when no session could be had, which the
// listing will then report) and whether links are signed. The session comes from the pool like a
// listing's, so with reuse on this costs no login.
void handleWhoami(const Services& s, http::ResponseWriter& w, const http::Request&) {
  std::string home;
  if (auto session = s.Sessions.acquire()) {
    home = (*session)->confined() ? std::string("/") : (*session)->workingDirectory().value_or("");
  }
  writeJSON(w, 200,
            json::Object{{"home", std::move(home)},
                         {"links", s.Gate.Links.enabled()},
                         {"name", "default"},
                         {"success", true}});
}
