#include <ctime>
#include <string>

#include "api/handlers.h"
#include "base/time_text.h"
#include "base/version.h"
#include "frame/reply.h"

// The status reply: what the service is and which server it relays; it never contacts that server.
void handleHealth(const Services& s, const Principal&, http::ResponseWriter& w, const http::Request&) {
  const ssh::DialSettings& server = s.Sessions.configured();
  writeJSON(w, 200,
            json::Object{
                {"service", std::string(kProductName)},
                {"status", "running"},
                {"version", std::string(kVersion)},
                {"time", rfc3339Local(std::time(nullptr))},
                {"sftp_host", server.Server.Host},
                {"sftp_port", server.Server.Port},
                {"sftp_user", server.Login.User},
            });
}
