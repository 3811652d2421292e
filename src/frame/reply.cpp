#include "frame/reply.h"

#include <string>

void writeJSON(http::ResponseWriter& w, int status, const json::Object& data) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body = json::encode(data);
  body += '\n';
  (void)w.write(body);
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, json::Object{{"message", std::string(message)}, {"success", false}});
}
