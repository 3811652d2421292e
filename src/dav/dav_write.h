#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dav/dav_request.h"
#include "dav/xml_reader.h"

namespace dav {

// The reply of one WebDAV change and its audit record: whichever way it answers, the write is
// recorded once (api/write_record.h) with the status sent and the failure's text.
class DavWrite {
 public:
  // operation: "dav-put", "dav-mkcol", ...; path and to as the client named them.
  DavWrite(DavRequest& q, std::string_view operation, std::string path, std::string to = {});
  DavWrite(const DavWrite&) = delete;
  DavWrite& operator=(const DavWrite&) = delete;

  // The failure envelope with status and message.
  void refuse(int status, std::string message);
  // A failure of the server or the session, answered by writeFailure (403, 404, 409, 507, ...);
  // with precondition, an entry that exists is 412.
  void failed(const Error& err, bool precondition = false);
  // A body that could not be read as XML: 400 or 413, or, when the client is gone, the reply cut.
  void badBody(const XmlBodyError& err);
  // A success with no body.
  void done(int status, std::uint64_t bytes = 0);
  // A reply the handler wrote itself (a multistatus), recorded with its status.
  void wrote(int status, std::string failure = {}, std::uint64_t bytes = 0);

 private:
  DavRequest& q_;
  std::string_view operation_;
  std::string path_;
  std::string to_;
};

}  // namespace dav
