#pragma once

#include <optional>
#include <string>

#include "http/response_writer.h"
#include "remote/operations.h"
#include "remote/remote_file.h"
#include "remote/session_pool.h"

// A remote file open for one request, with the session it came through and its stat. Members
// end in reverse order: the file is closed before the session goes back or is closed.
struct OpenedFile {
  remote::SessionLease Session;
  remote::Entry Stat;
  remote::RemoteFile File;
};

// What the download and the preview share: the required path, a session to the configured
// server, the stat, optionally the refusal of a directory, and the open for reading. Each failure
// on the way is answered here, and then there is no file.
std::optional<OpenedFile> openRemoteFile(http::ResponseWriter& w, const std::string& remotePath,
                                         bool refuseDirectory);
