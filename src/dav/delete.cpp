#include <string>

#include "api/folder_operations.h"
#include "api/write_failure.h"
#include "dav/dav_reply.h"
#include "dav/href.h"
#include "base/log.h"
#include "dav/change_check.h"
#include "dav/dav_request.h"
#include "dav/dav_write.h"
#include "remote/file_operations.h"

namespace dav {

// DELETE (RFC 4918 9.6): a file or link as itself; a folder with everything in it, walked first
// as archives are (413 past a limit, nothing removed), deepest first. 204 when it is gone.
void davDelete(DavRequest& q) {
  DavWrite reply(q, "dav-delete", q.Path);
  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return reply.failed(session.error());
  auto target = (*session)->resolveForWrite(q.Path);
  if (!target) return reply.failed(target.error());
  if (!target->Existing) return reply.refuse(404, "Nothing is there");
  if (q.Path == "/") return reply.refuse(403, "The key's folder itself cannot be deleted");
  auto tree = treeOf(**session);
  if (!tree) return reply.failed(tree.error());
  if (!mayChange(q, reply, **session, *tree, {{q.Path, {.Subtree = true, .Membership = true}}})) return;
  const std::string key = tree->key(q.Path);
  const auto forget = [&] {
    q.D.Locks.removeWithin(key);
    if (auto gone = q.D.Properties.remove(key); !gone) {
      logRecord({.Level = LogLevel::Error,
                 .Message = "dead properties stay after a delete: " + gone.error().Text,
                 .Fields = {{"path", q.Path}, {"error", gone.error().Text}}});
    }
  };
  const bool folder = remote::kindAt(**session, *target) == remote::EntryKind::Folder;
  if (!folder) {
    if (auto removed = remote::removeEntry(**session, target->path(), false); !removed) {
      return reply.failed(removed.error());
    }
    forget();
    return reply.done(204);
  }
  const TreeOutcome outcome = removeFolder(**session, q.api().Limits, target->path());
  if (outcome.Stopped != FolderTree::Stop::None) {
    return reply.refuse(413, walkLimitText(q.api().Limits, outcome.Stopped));
  }
  if (outcome.Err && outcome.Done > 0 && !outcome.FailedAt.empty()) {
    // Part of the folder went: a multistatus names the member that stayed, and why.
    const int status = writeFailureStatus(*outcome.Err);
    std::string body;
    XmlWriter x([&body](std::string_view piece) -> Result<void> {
      body += piece;
      return {};
    });
    x.startDav("multistatus");
    x.startDav("response");
    x.elementDav("href", hrefFor(q.D.Prefix, (q.Path == "/" ? "/" : q.Path + "/") + outcome.FailedAt, false));
    x.elementDav("status", statusLine(status));
    x.elementDav("responsedescription", outcome.Err->Text);
    x.end();
    (void)x.finish();
    writeXml(q.W, 207, body, outcome.Err->Text);
    return reply.wrote(207, outcome.Err->Text);
  }
  if (outcome.Err) return reply.failed(*outcome.Err);
  forget();
  reply.done(204);
}

}  // namespace dav
