#include "frame/reply.h"

#include <string>

namespace {

// The reply in one write: the length lets it leave in full now, before the handler closes its
// SFTP session.
void writeWhole(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
}

}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const json::Object& data) {
  std::string body = json::encode(data);
  body += '\n';
  writeWhole(w, status, body);
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  w.noteFailure(message);
  writeJSON(w, status, json::Object{{"message", std::string(message)}, {"success", false}});
}

JSONStream::JSONStream(http::ResponseWriter& w, int status, std::string_view firstName, std::size_t heldBytes)
    : w_(w), status_(status), heldBytes_(heldBytes) {
  out_ += '{';
  json::appendString(out_, firstName);
  out_ += ":\"";
}

bool JSONStream::append(std::string_view text) {
  if (gone_) return false;
  // The encoder writes a whole quoted string: its quotes are dropped, the value goes on.
  const std::size_t at = out_.size();
  json::appendString(out_, text);
  out_.erase(at, 1);
  out_.pop_back();
  return out_.size() <= heldBytes_ || send();
}

void JSONStream::finish(const json::Object& rest) {
  if (gone_) return;
  out_ += '"';
  const std::string others = json::encode(rest);  // "{...}": its members follow the first one
  if (others.size() > 2) out_ += ',';
  out_.append(others, 1);
  out_ += '\n';
  if (!started_) {
    writeWhole(w_, status_, out_);
    return;
  }
  (void)send();
}

bool JSONStream::send() {
  if (!started_) {
    started_ = true;
    w_.header().set("Content-Type", "application/json");
    w_.declareStreamedBody();
    w_.writeHeader(status_);
  }
  gone_ = !w_.write(out_);
  out_.clear();
  return !gone_;
}
