#include "api/handlers.h"
#include "api/write_reply.h"
#include "remote/file_operations.h"

// POST /api/sftp/mkdir?path=P[&parents=1]: makes the folder P; with parents, the folders missing
// above it too, and a folder already at P is no error (200 rather than 201).
void handleMkdir(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const std::string path = queryParam(r, {kMkdirQuery, "path"});
  WriteReply reply(s, who, w, r, WriteRecord{.Operation = "mkdir", .Path = path});
  const std::optional<bool> parents = queryFlag(r, {kMkdirQuery, "parents"});
  if (path.empty()) return reply.refuse(400, "Missing required parameter 'path'.");
  if (!parents) return reply.refuse(400, "Parameter 'parents' must be 1 or 0.");

  auto session = s.Sessions.acquire(who.Folder);
  if (!session) return reply.failed(session.error());
  auto made = remote::makeFolders(**session, path, *parents);
  if (!made) return reply.failed(made.error(), "Failed to make folder '" + path + "'");
  reply.done(made->Existed ? 200 : 201, {{"file", writtenEntry(made->Target)}});
}
