#include "api/write_failure.h"

#include "api/session_error.h"
#include "frame/reply.h"
#include "remote/write_error.h"

int writeFailureStatus(const Error& err, bool precondition) {
  if (err.Kind == ErrorKind::Busy) return 503;
  if (err.Kind == ErrorKind::Changed) return 409;
  switch (remote::faultOf(err)) {
    case remote::WriteFault::NotAllowed: return 403;
    case remote::WriteFault::NoSuchFile: return 404;
    case remote::WriteFault::Exists: return precondition ? 412 : 409;
    case remote::WriteFault::NotEmpty: return 409;
    case remote::WriteFault::NoSpace: return 507;
    case remote::WriteFault::Other: break;
  }
  return 500;
}

int writeFailure(http::ResponseWriter& w, const Error& err, bool precondition) {
  const int status = writeFailureStatus(err, precondition);
  if (status == 503) {
    writeBusy(w, err);
  } else {
    writeError(w, status, err.Text);
  }
  return status;
}
