#include <string>
#include <vector>

#include "api/folder_operations.h"
#include "api/handlers.h"
#include "api/write_reply.h"
#include "remote/file_operations.h"

namespace {

// Lines of what a copy left out that the reply lists; the rest are counted in one more.
constexpr std::size_t kListedSkips = 100;

json::Raw skippedList(const std::vector<std::string>& skipped) {
  std::string out = "[";
  for (std::size_t i = 0; i < skipped.size() && i < kListedSkips; ++i) {
    if (i > 0) out += ',';
    json::appendString(out, skipped[i]);
  }
  if (skipped.size() > kListedSkips) {
    out += ',';
    json::appendString(out, std::to_string(skipped.size() - kListedSkips) + " more entries left out");
  }
  out += ']';
  return json::Raw{std::move(out)};
}

}  // namespace

// POST /api/sftp/copy?from=FROM&to=TO: copies the file or folder at FROM (a link there is
// followed, inside the key's folder) to the new name TO, which must be free (409 otherwise). A
// folder is walked first, bounded as archives are (413 past a limit, nothing copied), then made
// anew with its folders and files; links and other entries are left out and listed in "skipped".
// 201 with the new entry, the files and bytes copied and whether the server copied them alone.
void handleCopy(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const std::string path = queryParam(r, {kCopyQuery, "from"});
  const std::string to = queryParam(r, {kCopyQuery, "to"});
  WriteReply reply(s, who, w, r, WriteRecord{.Operation = "copy", .Path = path, .To = to});
  if (path.empty()) return reply.refuse(400, "Missing required parameter 'from'.");
  if (to.empty()) return reply.refuse(400, "Missing required parameter 'to'.");

  auto session = s.Sessions.acquire(who.Folder);
  if (!session) return reply.failed(session.error());
  const std::string context = "Failed to copy '" + path + "' to '" + to + "'";
  auto source = (*session)->resolve(path);
  auto looked = source ? (*session)->lookUp(*source) : fail(source.error());
  if (!looked) return reply.failed(looked.error(), context);
  auto target = (*session)->resolveForWrite(to);
  if (!target) return reply.failed(target.error(), context);
  if (target->Existing) return reply.failed(remote::alreadyExists("something is there already"), context);

  const std::string destination = target->path();
  json::Object body;
  std::uint64_t bytes = 0;
  switch (remote::kindOf(looked->Stat)) {
    case remote::EntryKind::File: {
      remote::FileCopy copy = remote::copyFile(**session, *source, destination, remote::permissionsOf(looked->Stat));
      if (copy.Err) return reply.failed(*copy.Err, context);
      bytes = copy.Bytes;
      body = {{"files_copied", 1}, {"server_side", copy.ServerSide}, {"skipped", json::Raw{"[]"}}};
      break;
    }
    case remote::EntryKind::Folder: {
      TreeOutcome outcome = copyFolder(**session, s.Limits, *source, destination);
      if (outcome.Stopped != FolderTree::Stop::None) return reply.refuse(413, walkLimitText(s.Limits, outcome.Stopped));
      // Nothing made: the walk failed, or the new folder could not be made.
      if (outcome.Err && outcome.Done == 0) return reply.failed(*outcome.Err, context);
      if (outcome.Err) {
        return reply.failed(*outcome.Err, context + ": stopped at '" + outcome.FailedAt + "' after " +
                                              std::to_string(outcome.Done) + " of " + std::to_string(outcome.Entries) +
                                              " entries; what was copied stays");
      }
      bytes = outcome.Bytes;
      body = {{"files_copied", static_cast<std::int64_t>(outcome.Files)},
              {"server_side", outcome.ServerSide},
              {"skipped", skippedList(outcome.Skipped)}};
      break;
    }
    default: return reply.refuse(400, "Only files and folders can be copied: '" + path + "' is neither.");
  }
  auto made = (*session)->resolveForWrite(to);
  body.emplace("bytes", static_cast<std::int64_t>(bytes));
  body.emplace("file", made ? writtenEntry(*made) : json::Raw{"null"});
  reply.done(201, std::move(body), bytes);
}
