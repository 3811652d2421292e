#include "api/remote_file.h"

#include "frame/reply.h"
#include "remote/session.h"

void withRemoteFile(http::ResponseWriter& w, const std::string& remotePath, bool refuseDirectory,
                    const UseRemoteFile& use) {
  if (remotePath.empty()) {
    writeError(w, 400, "Missing required parameter 'path'.");
    return;
  }
  auto session = connectSFTP("", 0, "", "");
  if (!session) {
    writeError(w, 500, session.error().Text);
    return;
  }
  sftp::Client& client = session->sftp();
  const auto stat = remote::statPath(client, remotePath);
  if (!stat) {
    writeError(w, 404, "Remote file not found: " + stat.error().Text);
    return;
  }
  if (refuseDirectory && stat->IsDir) {
    writeError(w, 400, "Target path is a directory, not a file.");
    return;
  }
  auto file = remote::openForReading(client, remotePath);
  if (!file) {
    writeError(w, 500, "Failed to open remote file: " + file.error().Text);
    return;
  }
  use(client, *file, *stat);
  (void)remote::closeFile(client, *file);
}
