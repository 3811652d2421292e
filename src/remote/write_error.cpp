#include "remote/write_error.h"

#include <utility>

#include "sftp/messages.h"

namespace remote {

WriteFault faultOf(const Error& err) {
  if (err.Kind == ErrorKind::Denied) return WriteFault::NotAllowed;
  if (err.Kind != ErrorKind::Status) return WriteFault::Other;
  switch (err.Code) {
    case sftp::SSH_FX_PERMISSION_DENIED: return WriteFault::NotAllowed;
    case sftp::SSH_FX_NO_SUCH_FILE: return WriteFault::NoSuchFile;
    case sftp::SSH_FX_FILE_ALREADY_EXISTS: return WriteFault::Exists;
    case sftp::SSH_FX_DIR_NOT_EMPTY: return WriteFault::NotEmpty;
    case sftp::SSH_FX_NO_SPACE_ON_FILESYSTEM:
    case sftp::SSH_FX_QUOTA_EXCEEDED: return WriteFault::NoSpace;
    default: return WriteFault::Other;
  }
}

Error alreadyExists(std::string text) {
  Error e(std::move(text), ErrorKind::Status);
  e.Code = sftp::SSH_FX_FILE_ALREADY_EXISTS;
  return e;
}

}  // namespace remote
