#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dav/status_line.h"
#include "dav/xml_writer.h"
#include "http/response_writer.h"

namespace dav {

// The media type of every XML reply.
inline constexpr std::string_view kXmlContentType = "application/xml; charset=\"utf-8\"";

// A whole XML reply; failure (when not empty) is noted for the access log.
void writeXml(http::ResponseWriter& w, int status, std::string_view body, std::string_view failure = {});

// status with <D:error><D:condition>[<D:href>href</D:href>]</D:condition></D:error> (RFC 4918
// 16): a precondition that failed, e.g. 403 propfind-finite-depth, 423 lock-token-submitted.
void writeDavError(http::ResponseWriter& w, int status, std::string_view condition,
                   std::optional<std::string> href = std::nullopt);

// A 207 multistatus written through an XmlWriter as it is made: the status is committed with the
// first bytes (streamed, so a long one is never held whole), and a failure after them cuts the
// reply short rather than ending it as if complete. Must outlive the writer it feeds.
class MultistatusStream {
 public:
  explicit MultistatusStream(http::ResponseWriter& w) : w_(w) {}
  // The callback for XmlWriter.
  XmlWriter::Output output();
  // Bytes have gone out: the status is committed.
  [[nodiscard]] bool started() const { return started_; }
  // Ends the reply after the writer's finish(): a failure aborts it.
  void end(const Result<void>& finished);

 private:
  http::ResponseWriter& w_;
  bool started_ = false;
};

}  // namespace dav
