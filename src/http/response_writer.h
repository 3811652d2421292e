#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "http/request.h"

namespace http {

// The handler's side of a reply. Headers may change until the status is committed, by
// writeHeader or by the first write; after that they are fixed.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  Headers& header() { return headers_; }

  // Declares, before the status is committed, that the body is streamed: its length is not known
  // before its end, so without a "Content-Length" of the handler's it goes chunked (HTTP/1.1),
  // also when it turns out empty and for HEAD, which gets the framing GET would have.
  void declareStreamedBody() { streamed_ = true; }

  // Commits the status and the headers set so far; later calls do nothing.
  virtual void writeHeader(int status) = 0;

  // Appends to the body, committing status 200 first if nothing was committed. Fails when the
  // client has gone or when the bytes would pass a "Content-Length" the handler set; a refused
  // write sends none of its bytes.
  virtual Result<void> write(std::string_view data) = 0;

  // Why the request failed, in the words its reply gives: for the access log.
  void noteFailure(std::string_view reason) { failure_ = reason; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

  // The name of the key the request runs as, never the key: for the access log.
  void notePrincipal(std::string_view name) { principal_ = name; }
  [[nodiscard]] const std::string& principal() const { return principal_; }

  // Ends the reply as cut short, for a body that failed after its start: the bytes written so far
  // go out, but a chunked body gets no last chunk and the connection closes after them, so the
  // client sees an incomplete body rather than a complete shorter one. Later writes fail.
  virtual void abort() = 0;

 protected:
  Headers headers_;
  std::string failure_;
  std::string principal_;
  bool streamed_ = false;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace http
