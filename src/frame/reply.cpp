#include "frame/reply.h"

#include <string>

void writeJSON(http::ResponseWriter& w, int status, const json::Object& data) {
  std::string body = json::encode(data);
  body += '\n';
  w.header().set("Content-Type", "application/json");
  // The length lets the reply leave in full now, before the handler closes its SFTP session.
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  w.noteFailure(message);
  writeJSON(w, status, json::Object{{"message", std::string(message)}, {"success", false}});
}
