#include <string>

#include "api/handlers.h"
#include "frame/config.h"
#include "frame/reply.h"
#include "remote/session_pool.h"

// Who the caller is and what the page needs to know before it shows anything: the login folder's
// absolute path ("/" under a shared folder; empty when no session could be had, which the
// listing will then report) and whether links are signed. The session comes from the pool like a
// listing's, so with reuse on this costs no login.
void handleWhoami(http::ResponseWriter& w, const http::Request&) {
  std::string home;
  if (auto session = remote::openSession()) {
    home = (*session)->confined() ? std::string("/") : (*session)->workingDirectory().value_or("");
  }
  writeJSON(w, 200,
            json::Object{{"home", std::move(home)},
                         {"links", !cfg.LinkSecret.empty()},
                         {"name", "default"},
                         {"success", true}});
}
