/*
 * Moves each folder through a small state machine whose state is the set of request ids it still
 * holds, driven only by next(). On each pass next() starts queued folders and hands out one that
 * is done; failing that, it picks a folder whose awaited answers take() consumes. take() queues
 * the requests that follow from them, and flush() puts these in one write. A folder that completes
 * or fails goes through end(), which releases what it still holds. The packet buffer and the two
 * name counters are shared, so one large folder uses up the allowance of the others.
 */
#include "sftp/folder_lister.h"

#include <utility>

#include "sftp/messages.h"
#include "sftp/same_file.h"

namespace sftp {

// A concurrent of 0 is raised to 1: start() would otherwise start nothing, and next() would report
// the end with folders still queued.
FolderLister::FolderLister(BatchRequester& client, std::size_t maxNames, std::size_t concurrent,
                           std::size_t maxNameBytes, bool checked)
    : client_(client),
      maxNames_(maxNames),
      concurrent_(std::max<std::size_t>(concurrent, 1)),
      maxNameBytes_(maxNameBytes),
      checked_(checked) {}

void FolderLister::queue(const std::vector<std::byte>& packet, std::uint32_t id) {
  packets_.insert(packets_.end(), packet.begin(), packet.end());
  ids_.push_back(id);
}

// Tests the stages in the same order as take(). CheckId must come before Reads, since both are set
// while the FSTAT is out. The folder must not be done: with no request left, front() would be
// called on an empty deque.
std::uint32_t FolderLister::awaitedId(const Folder& folder) {
  if (folder.ResolveId) return *folder.ResolveId;
  if (folder.OpenId) return *folder.OpenId;
  if (folder.CheckId) return *folder.CheckId;
  return folder.Reads.front();
}

// Queued folders have sent nothing yet, so only started ones need ending.
FolderLister::~FolderLister() {
  for (Folder& folder : active_) {
    if (!folder.Done) end(folder, std::nullopt);
  }
}

void FolderLister::add(std::string path, std::size_t tag) {
  Folder folder;
  folder.Path = std::move(path);
  folder.Tag = tag;
  folder.Result.Tag = tag;
  queued_.push_back(std::move(folder));
}

bool FolderLister::flush() {
  if (ids_.empty()) return true;
  // Requests that could not be sent are unknown to the client: awaiting them says "connection lost".
  const bool sent = client_.send(ids_, packets_).has_value();
  // Cleared after a failed send too, so the next flush carries only new requests.
  packets_.clear();
  ids_.clear();
  return sent;
}

void FolderLister::start() {
  while (active_.size() < concurrent_ && !queued_.empty()) {
    Folder folder = std::move(queued_.front());
    queued_.pop_front();
    const std::uint32_t id = client_.nextId();
    queue(encodeIdString(checked_ ? SSH_FXP_REALPATH : SSH_FXP_OPENDIR, id, folder.Path), id);
    (checked_ ? folder.ResolveId : folder.OpenId) = id;
    active_.push_back(std::move(folder));
  }
  flush();
}

void FolderLister::askForPages(Folder& folder) {
  // Two pages at first (most folders fit in one, and the second brings the end), then four.
  const std::size_t window = folder.Result.Names.empty() ? 2 : 4;
  // After a first page with names, one READDIR is still out, so three more are sent to reach four;
  // from then on each page taken is replaced by one. A page holding only "." and ".." leaves the
  // window at two.
  while (folder.Reads.size() < window) {
    const std::uint32_t id = client_.nextId();
    queue(encodeIdString(SSH_FXP_READDIR, id, *folder.Handle), id);
    folder.Reads.push_back(id);
  }
}

void FolderLister::take(Folder& folder) {
  if (folder.ResolveId) {
    auto real = nameReply(client_.await(*folder.ResolveId));
    // Reset before end() can run, because end() forgets whatever id is still set and this answer
    // has already been taken.
    folder.ResolveId.reset();
    if (!real) {
      end(folder, real.error());
    } else if (*real != folder.Path) {
      // The path was canonical when it was listed: a link on its way has been put there since.
      end(folder, changedError(true, "it resolves to another path now"));
    } else {
      // The LSTATs enclose the OPENDIR, so this order must stay: a folder replaced around the open
      // can then show as a difference between their answers.
      folder.StatId = client_.nextId();
      queue(encodeIdString(SSH_FXP_LSTAT, folder.StatId, folder.Path), folder.StatId);
      folder.OpenId = client_.nextId();
      queue(encodeIdString(SSH_FXP_OPENDIR, *folder.OpenId, folder.Path), *folder.OpenId);
      for (std::size_t i = 0; i < kLstatsAfterOpenDir; ++i) {
        folder.AfterIds.push_back(client_.nextId());
        queue(encodeIdString(SSH_FXP_LSTAT, folder.AfterIds.back(), folder.Path), folder.AfterIds.back());
      }
    }
    return;
  }
  if (folder.OpenId) {
    std::optional<Result<Attributes>> atPath;
    std::vector<Result<Attributes>> after;
    // Every answer of this stage is taken before one is judged, so the early returns below leave
    // none of them outstanding.
    if (checked_) atPath = attrsReply(client_.await(folder.StatId));
    auto handle = handleReply(client_.await(*folder.OpenId));
    for (const std::uint32_t id : folder.AfterIds) after.push_back(attrsReply(client_.await(id)));
    folder.AfterIds.clear();
    folder.OpenId.reset();
    if (!handle) {
      end(folder, handle.error());
      return;
    }
    // Stored before the checks, so that end() closes the handle when one of them fails.
    folder.Handle = std::move(*handle);
    if (atPath) {
      if (!*atPath) {
        end(folder, atPath->error());
        return;
      }
      if (auto why = unexpectedAtPath(**atPath, true)) {
        end(folder, changedError(true, *why));
        return;
      }
      for (const Result<Attributes>& later : after) {
        if (auto changed = checkAfterOpen(later, **atPath)) {
          end(folder, std::move(changed));
          return;
        }
      }
      folder.AtPath = std::move(**atPath);
      folder.Dot = folder.AtPath;
      // Ahead of the READDIRs: its answer comes before theirs, and is taken first.
      folder.CheckId = client_.nextId();
      queue(encodeIdString(SSH_FXP_FSTAT, *folder.CheckId, *folder.Handle), *folder.CheckId);
    }
    askForPages(folder);
    return;
  }
  // The READDIRs are already out, but no page is taken until this check passes; if it fails, end()
  // drops their answers unread.
  if (folder.CheckId) {
    std::optional<Error> changed = checkOpened(attrsReply(client_.await(*folder.CheckId)), *folder.AtPath, true);
    folder.CheckId.reset();
    folder.AtPath.reset();
    if (changed) end(folder, std::move(changed));
    return;
  }
  const std::uint32_t id = folder.Reads.front();
  folder.Reads.pop_front();
  ReadDirReply page = readDirReply(client_.await(id));
  // The first reply that ends the listing settles it; READDIRs sent behind it are dropped by
  // end().
  if (page.Ended) {
    if (page.Malformed) dropNames(folder);
    end(folder, page.Err && page.Err->Kind != ErrorKind::Eof ? std::move(page.Err) : std::nullopt);
    return;
  }
  for (NameEntry& name : page.Names) {
    // Has to precede the skip below. Since "." may come after other entries, a mismatch also takes
    // back the names already accepted.
    if (name.Filename == "." && folder.Dot) {
      if (auto changed = checkDotEntry(name.Attrs, *folder.Dot)) {
        dropNames(folder);
        end(folder, std::move(changed));
        return;
      }
    }
    if (name.Filename == "." || name.Filename == "..") continue;
    // Tested before counting, so the limit can be filled exactly: with 1000 allowed, the 1000th
    // entry is taken and the 1001st stops the listing.
    if (names_ == maxNames_) {
      folder.Result.TooMany = true;
      end(folder, Error("the folders hold more than " + std::to_string(maxNames_) + " entries"));
      return;
    }
    // The subtraction cannot wrap, as nameBytes_ never exceeds maxNameBytes_. With 100 bytes
    // allowed and 90 held, a name of 10 fits and one of 11 does not.
    if (name.Filename.size() > maxNameBytes_ - nameBytes_) {
      folder.Result.TooManyBytes = true;
      end(folder, Error("the folders hold more than " + std::to_string(maxNameBytes_) + " bytes of names"));
      return;
    }
    ++names_;
    nameBytes_ += name.Filename.size();
    folder.Result.Names.push_back(std::move(name));
  }
  askForPages(folder);
}

// Gives the allowance back to the other folders; the sizes must be read before the names are
// cleared.
void FolderLister::dropNames(Folder& folder) {
  names_ -= folder.Result.Names.size();
  for (const NameEntry& name : folder.Result.Names) nameBytes_ -= name.Filename.size();
  folder.Result.Names.clear();
}

void FolderLister::end(Folder& folder, std::optional<Error> err) {
  if (err && !folder.Result.Err) folder.Result.Err = std::move(err);
  for (const std::uint32_t id : folder.Reads) client_.forget(id);
  folder.Reads.clear();
  // take() resets these ids once answered, so they are still set only when the destructor ends a
  // folder midway.
  if (folder.ResolveId) {
    client_.forget(*folder.ResolveId);
    folder.ResolveId.reset();
  }
  if (folder.CheckId) {
    client_.forget(*folder.CheckId);
    folder.CheckId.reset();
  }
  if (folder.OpenId) {
    if (checked_) client_.forget(folder.StatId);
    client_.forget(*folder.OpenId);  // a handle it brings stays open until the session ends
    for (const std::uint32_t id : folder.AfterIds) client_.forget(id);
    folder.OpenId.reset();
    leftOpen_ = true;
  }
  if (folder.Handle) {
    // Nothing depends on how the close goes, so it is not waited for.
    client_.closeHandleUnanswered(*folder.Handle);
    folder.Handle.reset();
  }
  folder.Done = true;
}

std::optional<FolderLister::Listed> FolderLister::next() {
  for (;;) {
    // Runs on every pass, so folders added since the last call, and the place freed by it, are put
    // to use before waiting.
    start();
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (!it->Done) continue;
      Listed out = std::move(it->Result);
      active_.erase(it);
      return out;
    }
    // start() activates at least one folder if some are queued, so none active means none queued
    // either.
    if (active_.empty()) return std::nullopt;
    // An answer that has come is taken first; else the oldest folder's is waited for, and the
    // others' answers are set aside as they arrive meanwhile.
    Folder* ready = &active_.front();
    for (Folder& folder : active_) {
      if (client_.answered(awaitedId(folder))) {
        ready = &folder;
        break;
      }
    }
    take(*ready);
    flush();
  }
}

bool FolderLister::finished() const { return queued_.empty() && active_.empty() && !leftOpen_; }

}  // namespace sftp
