#include "dav/dav_reply.h"

#include "dav/lock_handlers.h"

namespace dav {

void writeXml(http::ResponseWriter& w, int status, std::string_view body, std::string_view failure) {
  if (!failure.empty()) w.noteFailure(failure);
  w.header().set("Content-Type", std::string(kXmlContentType));
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
}

void writeDavError(http::ResponseWriter& w, int status, std::string_view condition, std::optional<std::string> href) {
  writeXml(w, status, lockErrorBody(condition, std::move(href)), condition);
}

XmlWriter::Output MultistatusStream::output() {
  return [this](std::string_view piece) -> Result<void> {
    if (!started_) {
      started_ = true;
      w_.header().set("Content-Type", std::string(kXmlContentType));
      w_.declareStreamedBody();
      w_.writeHeader(207);
    }
    return w_.write(piece);
  };
}

void MultistatusStream::end(const Result<void>& finished) {
  if (!finished) w_.abort();
}

}  // namespace dav
