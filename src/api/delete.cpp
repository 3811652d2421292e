#include <string>

#include "api/folder_operations.h"
#include "api/handlers.h"
#include "api/write_reply.h"
#include "remote/file_operations.h"
#include "sftp/messages.h"

namespace {

// Whether the folder at path holds anything (an RMDIR refused by a server that says no more
// than "failure" is told apart by it).
bool holdsEntries(remote::SftpSession& session, const std::string& path) {
  const remote::DirectoryListing listing = session.readDirectory(path, 1);
  return !listing.Entries.empty() || listing.TooMany;
}

}  // namespace

// DELETE /api/sftp/file?path=P[&recursive=1]: removes the entry at P as itself (a link goes, its
// target stays); a folder must be empty unless recursive, which walks it as archives are (413
// past a limit, nothing removed) and removes it deepest first. A failure stops the work and names
// where, with how much had gone; what is left stays. 200 with the entries removed.
void handleFileDelete(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const std::string path = queryParam(r, {kFileQuery, "path"});
  WriteReply reply(s, who, w, r, WriteRecord{.Operation = "delete", .Path = path});
  const std::optional<bool> recursive = queryFlag(r, {kFileQuery, "recursive"});
  if (path.empty()) return reply.refuse(400, "Missing required parameter 'path'.");
  if (!recursive) return reply.refuse(400, "Parameter 'recursive' must be 1 or 0.");

  auto session = s.Sessions.acquire(who.Folder);
  if (!session) return reply.failed(session.error());
  const std::string context = "Failed to delete '" + path + "'";
  auto target = (*session)->resolveForWrite(path);
  if (!target) return reply.failed(target.error(), context);
  if (!target->Existing) return reply.refuse(404, "Remote file not found: '" + target->Shown + "'");
  const bool folder = remote::kindAt(**session, *target) == remote::EntryKind::Folder;

  if (folder && *recursive) {
    TreeOutcome outcome = removeFolder(**session, s.Limits, target->path());
    if (outcome.Stopped != FolderTree::Stop::None) return reply.refuse(413, walkLimitText(s.Limits, outcome.Stopped));
    // Nothing went: the walk failed, found what could not go, or the folder itself would not.
    if (outcome.Err && outcome.Done == 0 && outcome.FailedAt.empty()) return reply.failed(*outcome.Err, context);
    if (outcome.Err) {
      const std::string at = outcome.FailedAt.empty() ? target->Shown : outcome.FailedAt;
      return reply.failed(*outcome.Err, context + ": " + std::to_string(outcome.Done) + " of " +
                                            std::to_string(outcome.Entries) + " entries were removed, then '" + at +
                                            "' could not be; the rest of the folder is left");
    }
    return reply.done(200, {{"deleted", static_cast<std::int64_t>(outcome.Done)}});
  }
  if (auto removed = remote::removeEntry(**session, target->path(), folder); !removed) {
    if (folder && remote::faultOf(removed.error()) != remote::WriteFault::NotEmpty &&
        holdsEntries(**session, target->path())) {
      Error notEmpty("the folder is not empty (recursive=1 deletes it with everything in it)", ErrorKind::Status);
      notEmpty.Code = sftp::SSH_FX_DIR_NOT_EMPTY;
      return reply.failed(notEmpty, context);
    }
    return reply.failed(removed.error(), context);
  }
  reply.done(200, {{"deleted", 1}});
}
