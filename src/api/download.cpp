#include <string>

#include "api/handlers.h"
#include "api/remote_file.h"
#include "remote/path.h"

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
  withRemoteFile(w, remotePath, true, [&](sftp::Client& client, remote::RemoteFile& file, const remote::Entry& stat) {
    sendFile(w, r, client, file, remotePath, stat.Size);
  });
}
