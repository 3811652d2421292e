#include "dav/dav_reply.h"

#include "dav/xml_name.h"

namespace dav {
namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

}  // namespace

std::string statusLine(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)); }

void writeDavError(http::ResponseWriter& w, int status, std::string_view condition) {
  std::string body;
  XmlWriter x([&body](std::string_view piece) -> Result<void> {
    body += piece;
    return {};
  });
  x.startDav("error");
  x.elementDav(condition);
  (void)x.finish();
  w.noteFailure(condition);
  w.header().set("Content-Type", std::string(kXmlContentType));
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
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
