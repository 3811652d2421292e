#include "dav/dav_write.h"

#include "api/write_failure.h"
#include "api/write_record.h"
#include "frame/reply.h"

namespace dav {

DavWrite::DavWrite(DavRequest& q, std::string_view operation, std::string path, std::string to)
    : q_(q), operation_(operation), path_(std::move(path)), to_(std::move(to)) {}

void DavWrite::refuse(int status, std::string message) {
  writeError(q_.W, status, message);
  wrote(status, std::move(message));
}

void DavWrite::failed(const Error& err, bool precondition) {
  wrote(writeFailure(q_.W, err, precondition), err.Text);
}

void DavWrite::done(int status, std::uint64_t bytes) {
  q_.W.header().set("Content-Length", "0");
  q_.W.writeHeader(status);
  wrote(status, {}, bytes);
}

void DavWrite::badBody(const XmlBodyError& err) {
  if (err.status() != 0) return refuse(err.status(), err.Cause.Text);
  q_.W.abort();
  wrote(400, err.Cause.Text);
}

void DavWrite::wrote(int status, std::string failure, std::uint64_t bytes) {
  recordWrite(q_.api(), q_.Who, q_.R,
              WriteRecord{.Operation = operation_, .Path = path_, .To = to_, .Bytes = bytes, .Status = status,
                          .Failure = failure});
}

}  // namespace dav
