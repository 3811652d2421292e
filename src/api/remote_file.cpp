#include "api/remote_file.h"

#include "api/session_error.h"
#include "base/log.h"
#include "base/quote.h"
#include "frame/reply.h"
#include "remote/shared_folder.h"

bool writeChanged(http::ResponseWriter& w, const Error& err, std::string_view shown) {
  if (err.Kind != ErrorKind::Changed) return false;
  logRecord({.Level = LogLevel::Warning,
             .Message = "refused " + quoted(shown) + ": " + err.Text,
             .Fields = {{"path", shown}, {"error", err.Text}}});
  writeError(w, 409, err.Text);
  return true;
}

std::optional<FoundFile> findRemoteFile(remote::SessionPool& sessions, std::string_view keyFolder,
                                       http::ResponseWriter& w,
                                       const std::string& remotePath, bool refuseDirectory) {
  if (remotePath.empty()) {
    writeError(w, 400, "Missing required parameter 'path'.");
    return std::nullopt;
  }
  auto session = sessions.acquire(keyFolder);
  if (!session) {
    writeSessionFailure(w, session.error());
    return std::nullopt;
  }
  auto real = (*session)->resolve(remotePath);
  if (!real && writeDenied(w, real.error())) return std::nullopt;
  std::string shown = (*session)->confined() ? remote::shared::clientPath(remotePath) : remotePath;
  auto looked = real ? (*session)->lookUp(*real) : fail(real.error());
  if (!looked && writeChanged(w, looked.error(), shown)) return std::nullopt;
  if (!looked) {
    writeError(w, 404, "Remote file not found: " + looked.error().Text);
    return std::nullopt;
  }
  if (refuseDirectory && looked->Stat.IsDir) {
    writeError(w, 400, "Target path is a directory, not a file.");
    return std::nullopt;
  }
  return FoundFile{.Session = std::move(*session), .Shown = std::move(shown), .Real = std::move(*real),
                   .Stat = std::move(looked->Stat), .AtPath = std::move(looked->AtPath)};
}

std::optional<remote::RemoteFile> openFoundFile(http::ResponseWriter& w, FoundFile& found) {
  auto file = found.Session->open(found.Real, found.AtPath);
  if (!file && writeChanged(w, file.error(), found.Shown)) return std::nullopt;
  if (!file) {
    writeError(w, 500, "Failed to open remote file: " + file.error().Text);
    return std::nullopt;
  }
  return std::move(*file);
}
