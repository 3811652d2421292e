#include <optional>
#include <string>

#include "api/folder_operations.h"
#include "base/log.h"
#include "dav/change_check.h"
#include "dav/dav_request.h"
#include "dav/property_store.h"
#include "dav/dav_write.h"
#include "dav/href.h"
#include "remote/file_operations.h"

namespace dav {
namespace {

// What COPY and MOVE share: the destination and how the request wants it treated.
struct Transfer {
  std::string To;  // the destination's path under the key's folder, as DavRequest::Path
  bool Overwrite = true;
  bool Deep = true;  // Depth: infinity (COPY may ask 0)
};

// Reads Destination, Overwrite and Depth; refuses (and records) what does not parse: 400, or 502
// for a destination on another server or outside the tree.
std::optional<Transfer> transferOf(DavRequest& q, DavWrite& reply, bool copy) {
  const std::string_view destination = q.R.header("Destination");
  if (destination.empty()) {
    reply.refuse(400, "A Destination header is needed");
    return std::nullopt;
  }
  auto to = resolveHref(destination, q.R.header("Host"), q.D.Prefix);
  if (!to) {
    const bool elsewhere = to.error().What == HrefError::Fault::Elsewhere;
    reply.refuse(elsewhere ? 502 : 400, to.error().Cause.Text);
    return std::nullopt;
  }
  Transfer t{.To = std::move(*to)};
  while (t.To.size() > 1 && t.To.ends_with('/')) t.To.pop_back();
  const std::string_view overwrite = q.R.header("Overwrite");
  if (overwrite == "F") {
    t.Overwrite = false;
  } else if (!overwrite.empty() && overwrite != "T") {
    reply.refuse(400, "Overwrite must be T or F");
    return std::nullopt;
  }
  const std::string_view depth = q.R.header("Depth");
  if (copy && depth == "0") {
    t.Deep = false;
  } else if (!depth.empty() && depth != "infinity") {
    reply.refuse(400, copy ? "The Depth of a COPY must be 0 or infinity" : "The Depth of a MOVE must be infinity");
    return std::nullopt;
  }
  return t;
}

bool within(std::string_view path, std::string_view folder) {
  return path == folder || folder == "/" || (path.starts_with(folder) && path[folder.size()] == '/');
}

// Removes what is at target to make way for a COPY or MOVE that overwrites it.
std::optional<Error> clear(remote::SftpSession& session, const RequestLimits& limits,
                           const remote::WriteTarget& target) {
  if (remote::kindAt(session, target) != remote::EntryKind::Folder) {
    auto removed = remote::removeEntry(session, target.path(), false);
    return removed ? std::nullopt : std::optional(removed.error());
  }
  const TreeOutcome outcome = removeFolder(session, limits, target.path());
  if (outcome.Stopped != FolderTree::Stop::None) return Error(walkLimitText(limits, outcome.Stopped));
  return outcome.Err;
}

// The parts of COPY and MOVE up to the destination's making: checks, then the destination
// resolved and cleared. None when the reply has been sent.
struct Ends {
  Transfer T;
  remote::WriteTarget To;
  bool Replaced = false;
};

std::optional<Ends> prepare(DavRequest& q, DavWrite& reply, remote::SftpSession& session, std::optional<Transfer> t) {
  if (t->To == q.Path) {
    reply.refuse(403, "The source and the destination are the same");
    return std::nullopt;
  }
  if (within(t->To, q.Path) || t->To == "/") {
    reply.refuse(409, "A folder cannot go into itself");
    return std::nullopt;
  }
  auto target = session.resolveForWrite(t->To);
  if (!target) {
    if (remote::faultOf(target.error()) == remote::WriteFault::NoSuchFile) {
      reply.refuse(409, "The folder of the destination is missing: " + target.error().Text);
    } else {
      reply.failed(target.error());
    }
    return std::nullopt;
  }
  const bool replaced = target->Existing.has_value();
  if (replaced && !t->Overwrite) {
    reply.refuse(412, "Something is at the destination, and Overwrite is F");
    return std::nullopt;
  }
  return Ends{.T = std::move(*t), .To = std::move(*target), .Replaced = replaced};
}

}  // namespace

// COPY (RFC 4918 9.8): a file, or a folder with everything in it (Depth: infinity) or alone
// (Depth: 0), to Destination; what is there is removed first when Overwrite allows. 201 new,
// 204 replaced.
void davCopy(DavRequest& q) {
  DavWrite reply(q, "dav-copy", q.Path, std::string(q.R.header("Destination")));
  auto transfer = transferOf(q, reply, true);
  if (!transfer) return;
  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return reply.failed(session.error());
  auto source = (*session)->resolve(q.Path);
  auto looked = source ? (*session)->lookUp(*source) : fail(source.error());
  if (!looked) {
    if (source && looked.error().Kind == ErrorKind::Status) return reply.refuse(404, "Nothing is there");
    return reply.failed(looked.error());
  }
  auto ends = prepare(q, reply, **session, std::move(transfer));
  if (!ends) return;
  auto tree = treeOf(**session);
  if (!tree) return reply.failed(tree.error());
  if (!mayChange(q, reply, **session, *tree, {{ends->T.To, {.Subtree = ends->Replaced, .Membership = true}}})) return;
  if (ends->Replaced) {
    if (auto err = clear(**session, q.api().Limits, ends->To)) return reply.failed(*err);
  }
  const std::string destination = ends->To.path();
  std::uint64_t bytes = 0;
  switch (remote::kindOf(looked->Stat)) {
    case remote::EntryKind::File: {
      const remote::FileCopy copy =
          remote::copyFile(**session, *source, destination, remote::permissionsOf(looked->Stat));
      if (copy.Err) return reply.failed(*copy.Err);
      bytes = copy.Bytes;
      break;
    }
    case remote::EntryKind::Folder: {
      if (!ends->T.Deep) {
        if (auto made = remote::makeFolderAt(**session, destination); !made) return reply.failed(made.error());
        break;
      }
      const TreeOutcome outcome = copyFolder(**session, q.api().Limits, *source, destination);
      if (outcome.Stopped != FolderTree::Stop::None) {
        return reply.refuse(413, walkLimitText(q.api().Limits, outcome.Stopped));
      }
      if (outcome.Err) return reply.failed(*outcome.Err);
      bytes = outcome.Bytes;
      break;
    }
    default: return reply.refuse(403, "Only files and folders can be copied");
  }
  if (auto kept = q.D.Properties.copy(tree->key(q.Path), tree->key(ends->T.To),
                                      ends->T.Deep ? CopyDepth::Subtree : CopyDepth::Resource);
      !kept) {
    logRecord({.Level = LogLevel::Error,
               .Message = "dead properties were not copied: " + kept.error().Text,
               .Fields = {{"path", q.Path}, {"to", ends->T.To}, {"error", kept.error().Text}}});
  }
  reply.done(ends->Replaced ? 204 : 201, bytes);
}

// MOVE (RFC 4918 9.9): the entry (a link as itself) renamed to Destination; what is there is
// removed first when Overwrite allows, a file replaced in one step where the server can.
void davMove(DavRequest& q) {
  DavWrite reply(q, "dav-move", q.Path, std::string(q.R.header("Destination")));
  auto transfer = transferOf(q, reply, false);
  if (!transfer) return;
  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return reply.failed(session.error());
  auto from = (*session)->resolveForWrite(q.Path);
  if (!from) return reply.failed(from.error());
  if (!from->Existing) return reply.refuse(404, "Nothing is there");
  auto ends = prepare(q, reply, **session, std::move(transfer));
  if (!ends) return;
  auto tree = treeOf(**session);
  if (!tree) return reply.failed(tree.error());
  if (!mayChange(q, reply, **session, *tree,
                 {{q.Path, {.Subtree = true, .Membership = true}},
                  {ends->T.To, {.Subtree = ends->Replaced, .Membership = true}}})) {
    return;
  }
  // A file over a file is replaced in one step; a folder on either side needs the way cleared.
  const auto folderAt = [&](const remote::WriteTarget& t) {
    return remote::kindAt(**session, t) == remote::EntryKind::Folder;
  };
  if (ends->Replaced && (folderAt(*from) || folderAt(ends->To))) {
    if (auto err = clear(**session, q.api().Limits, ends->To)) return reply.failed(*err);
    ends->To.Existing.reset();
  }
  if (auto moved = remote::moveEntry(**session, *from, ends->To, true); !moved) return reply.failed(moved.error());
  const std::string fromKey = tree->key(q.Path);
  q.D.Locks.removeWithin(fromKey);
  if (auto kept = q.D.Properties.move(fromKey, tree->key(ends->T.To)); !kept) {
    logRecord({.Level = LogLevel::Error,
               .Message = "dead properties were not moved: " + kept.error().Text,
               .Fields = {{"path", q.Path}, {"to", ends->T.To}, {"error", kept.error().Text}}});
  }
  reply.done(ends->Replaced ? 204 : 201);
}

}  // namespace dav
