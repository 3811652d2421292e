#include "api/session_error.h"

#include "frame/reply.h"

namespace {

// Sessions come free as fast as requests end, so a client may try again soon.
constexpr std::string_view kRetryAfterSec = "1";

}  // namespace

void writeBusy(http::ResponseWriter& w, const Error& err) {
  w.header().set("Retry-After", kRetryAfterSec);
  writeError(w, 503, err.Text);
}

void writeSessionFailure(http::ResponseWriter& w, const Error& err) {
  if (err.Kind == ErrorKind::Busy) {
    writeBusy(w, err);
  } else {
    writeError(w, 500, err.Text);
  }
}

bool writeDenied(http::ResponseWriter& w, const Error& err) {
  if (err.Kind != ErrorKind::Denied) return false;
  writeError(w, 403, err.Text);
  return true;
}
