#pragma once

#include <string>

#include "base/error.h"

namespace remote {

// What a failed write ran into, as far as its client is told apart.
enum class WriteFault {
  NotAllowed,  // the server's permission denied, or a path the service does not let the key reach
  NoSuchFile,  // the file, or the folder it goes in, is not there
  Exists,      // something is at a path that must be free
  NotEmpty,    // a folder that must be empty is not
  NoSpace,     // no space left, or a quota reached
  Other,
};

// The fault of a write's error, by its kind and, for a server's status, its code.
WriteFault faultOf(const Error& err);

// A Status error with SSH_FX_FILE_ALREADY_EXISTS: something is at a path that must be free,
// whatever status the server itself gave for it.
Error alreadyExists(std::string text);

}  // namespace remote
