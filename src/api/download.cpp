#include <string>

#include "api/handlers.h"
#include "frame/reply.h"
#include "remote/operations.h"
#include "remote/path.h"
#include "remote/session.h"

namespace {

// Sets the download headers, commits 200 and streams the file into the body. A failure from
// here on can only shorten the body; the HTTP layer then closes the client connection.
void sendFile(http::ResponseWriter& w, const http::Request& r, sftp::Client& client, remote::RemoteFile& file,
              const std::string& remotePath, std::int64_t size) {
  const std::string filename = remotepath::base(remotePath);
  const std::string length = std::to_string(size);
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  w.header().set("Content-Length", length);
  w.header().set("X-File-Size", length);
  w.header().set("X-File-Name", filename);
  w.writeHeader(200);
  if (r.Method == "HEAD") return;  // the body would be dropped; don't fetch it

  remote::copyFile(client, file, [&w](std::span<const std::byte> data) {
    return w.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  });
}

}  // namespace

void handleDownload(http::ResponseWriter& w, const http::Request& r) {
  const std::string remotePath = r.query("path");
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
  if (stat->IsDir) {
    writeError(w, 400, "Target path is a directory, not a file.");
    return;
  }
  auto file = remote::openForReading(client, remotePath);
  if (!file) {
    writeError(w, 500, "Failed to open remote file: " + file.error().Text);
    return;
  }
  sendFile(w, r, client, *file, remotePath, stat->Size);
  (void)remote::closeFile(client, *file);
}
