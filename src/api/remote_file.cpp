#include "api/remote_file.h"

#include "api/session_error.h"
#include "frame/reply.h"
#include "remote/shared_folder.h"

std::optional<FoundFile> findRemoteFile(remote::SessionPool& sessions, http::ResponseWriter& w,
                                       const std::string& remotePath, bool refuseDirectory) {
  if (remotePath.empty()) {
    writeError(w, 400, "Missing required parameter 'path'.");
    return std::nullopt;
  }
  auto session = sessions.acquire();
  if (!session) {
    writeSessionFailure(w, session.error());
    return std::nullopt;
  }
  auto real = (*session)->resolve(remotePath);
  if (!real && writeDenied(w, real.error())) return std::nullopt;
  auto stat = real ? (*session)->stat(*real) : fail(real.error());
  if (!stat) {
    writeError(w, 404, "Remote file not found: " + stat.error().Text);
    return std::nullopt;
  }
  if (refuseDirectory && stat->IsDir) {
    writeError(w, 400, "Target path is a directory, not a file.");
    return std::nullopt;
  }
  std::string shown = (*session)->confined() ? remote::shared::clientPath(remotePath) : remotePath;
  return FoundFile{.Session = std::move(*session), .Shown = std::move(shown), .Real = std::move(*real),
                   .Stat = std::move(*stat)};
}

std::optional<remote::RemoteFile> openFoundFile(http::ResponseWriter& w, FoundFile& found) {
  auto file = found.Session->open(found.Real);
  if (!file) {
    writeError(w, 500, "Failed to open remote file: " + file.error().Text);
    return std::nullopt;
  }
  return std::move(*file);
}
