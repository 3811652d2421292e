#pragma once

#include <functional>
#include <string>

#include "http/response_writer.h"
#include "remote/operations.h"
#include "sftp/client.h"

// What the download and the preview share: the required path, a session to the configured
// server, the stat, optionally the refusal of a directory, and the open for reading. Each
// failure on the way is answered here; on success use runs with the open file, which is then
// closed before the session.
using UseRemoteFile = std::function<void(sftp::Client& client, remote::RemoteFile& file, const remote::Entry& stat)>;

void withRemoteFile(http::ResponseWriter& w, const std::string& remotePath, bool refuseDirectory,
                    const UseRemoteFile& use);
