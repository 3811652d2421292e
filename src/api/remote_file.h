#pragma once

#include <optional>
#include <string>

#include "http/response_writer.h"
#include "remote/operations.h"
#include "remote/remote_file.h"
#include "remote/session_pool.h"

// A remote file found for one request: the session it was found through, its paths and its stat.
struct FoundFile {
  remote::SessionLease Session;
  std::string Shown;  // as the client is shown it: the path given, or its form under the shared folder
  std::string Real;   // as the server is asked for it
  remote::Entry Stat;
  std::optional<sftp::Attributes> AtPath;  // confined: what the open is checked against
};

// 409 with the error's text when the path changed between its check and its open
// (ErrorKind::Changed), and a log line that names the path as shown; false (nothing written) for
// any other error.
bool writeChanged(http::ResponseWriter& w, const Error& err, std::string_view shown);

// What the download and the preview share: the required path, a session to the configured
// server, the path's confinement to the shared folder, the stat, and optionally the refusal of
// a directory. Each failure on the way is answered here, and then nothing is found.
// The session is confined to keyFolder, the folder of the key the request runs as (see
// SessionPool::acquire).
std::optional<FoundFile> findRemoteFile(remote::SessionPool& sessions, std::string_view keyFolder,
                                       http::ResponseWriter& w, const std::string& remotePath, bool refuseDirectory);

// Opens the found file for reading, checked when confined; a failure is answered here (500), and
// then there is no file.
// The file must be closed before found's session ends, so declare it after found.
std::optional<remote::RemoteFile> openFoundFile(http::ResponseWriter& w, FoundFile& found);
