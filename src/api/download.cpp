#include <string>

#include "api/handlers.h"
#include "api/remote_file.h"
#include "remote/path.h"

// Sets the download headers, commits 200 and streams the file into the body. A failure from the
// commit on can only shorten the body; the HTTP layer then closes the client connection.
void handleDownload(http::ResponseWriter& w, const http::Request& r) {
  const std::string remotePath = r.query("path");
  auto opened = openRemoteFile(w, remotePath, true);
  if (!opened) return;

  const std::string filename = remotepath::base(remotePath);
  const std::string length = std::to_string(opened->Stat.Size);
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  w.header().set("Content-Length", length);
  w.header().set("X-File-Size", length);
  w.header().set("X-File-Name", filename);
  w.writeHeader(200);
  if (r.Method == "HEAD") return;  // the body would be dropped; don't fetch it

  opened->File.copy([&w](std::span<const std::byte> data) {
    return w.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  });
}
