#include "dav/dav_reply.h"

#include "dav/xml_name.h"

namespace dav {
namespace {

// status with the <D:error> that write fills.
template <class Fill>
void writeErrorElement(http::ResponseWriter& w, int status, std::string_view condition, Fill fill) {
  std::string body;
  XmlWriter x([&body](std::string_view piece) -> Result<void> {
    body += piece;
    return {};
  });
  x.startDav("error");
  fill(x);
  (void)x.finish();
  w.noteFailure(condition);
  w.header().set("Content-Type", std::string(kXmlContentType));
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
}

}  // namespace

void writeDavError(http::ResponseWriter& w, int status, std::string_view condition) {
  writeErrorElement(w, status, condition, [&](XmlWriter& x) { x.elementDav(condition); });
}

void writeLockedOut(http::ResponseWriter& w, std::string_view href) {
  writeErrorElement(w, 423, "lock-token-submitted", [&](XmlWriter& x) {
    x.startDav("lock-token-submitted");
    x.elementDav("href", href);
    x.end();
  });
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
