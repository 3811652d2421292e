/*
 * Renames one entry over a single session. The parameters are checked before a session is taken,
 * both ends are resolved for writing, pairs that cannot work are refused, and only then does the
 * rename run. Every outcome leaves through the one WriteReply.
 */
#include "api/handlers.h"
#include "api/write_reply.h"
#include "remote/file_operations.h"

// POST /api/sftp/move?from=FROM&to=TO[&overwrite=1]: renames the entry at FROM (a link as itself)
// to TO. Something at TO answers 409 unless overwrite, which replaces a file or a link (never a
// folder); 201 when TO was free, 200 when it was replaced.
void handleMove(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const std::string path = queryParam(r, {kMoveQuery, "from"});
  const std::string to = queryParam(r, {kMoveQuery, "to"});
  WriteReply reply(s, who, w, r, WriteRecord{.Operation = "move", .Path = path, .To = to});
  const std::optional<bool> overwrite = queryFlag(r, {kMoveQuery, "overwrite"});
  if (path.empty()) return reply.refuse(400, "Missing required parameter 'from'.");
  if (to.empty()) return reply.refuse(400, "Missing required parameter 'to'.");
  if (!overwrite) return reply.refuse(400, "Parameter 'overwrite' must be 1 or 0.");

  auto session = s.Sessions.acquire(who.Folder);
  if (!session) return reply.failed(session.error());
  auto from = (*session)->resolveForWrite(path);
  if (!from) return reply.failed(from.error(), "Failed to move '" + path + "'");
  if (!from->Existing) return reply.refuse(404, "Remote file not found: '" + from->Shown + "'");
  auto target = (*session)->resolveForWrite(to);
  if (!target) return reply.failed(target.error(), "Failed to move '" + path + "' to '" + to + "'");
  // The comparisons below use the resolved paths, not the parameters as the client spelled them.
  const std::string source = from->path();
  const std::string destination = target->path();
  if (destination == source) return reply.refuse(400, "The path and the target are the same: '" + from->Shown + "'");
  // The added slash keeps siblings apart: from /a, the target /a/b is refused but /ab is not. A
  // source ending in a slash, such as /, gets no second one.
  if (destination.starts_with(source + (source.ends_with('/') ? "" : "/"))) {
    return reply.refuse(400, "A folder cannot be moved into itself: '" + from->Shown + "' to '" + target->Shown + "'");
  }
  const bool replaced = target->Existing.has_value();
  if (auto moved = remote::moveEntry(**session, *from, *target, *overwrite); !moved) {
    return reply.failed(moved.error(), "Failed to move '" + from->Shown + "' to '" + target->Shown + "'");
  }
  // Looked up afresh to show the entry as it stands after the move; if that fails, the move still
  // answers success, with file null.
  auto now = (*session)->resolveForWrite(to);
  reply.done(replaced ? 200 : 201, {{"file", now ? writtenEntry(*now) : json::Raw{"null"}}});
}
