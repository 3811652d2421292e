#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/archive_walk.h"
#include "api/services.h"
#include "base/error.h"
#include "remote/session.h"

// A folder and everything under it copied or removed, walked first as archives are (bounded by
// the same limits, nothing done when the walk passes one), then acted on entry by entry.

// What a folder's copy or removal did.
struct TreeOutcome {
  std::size_t Entries = 0;   // entries walked, the folder itself included
  std::size_t Done = 0;      // entries made or copied (the folder itself included), or removed
  std::size_t Files = 0;     // of those, files copied
  std::uint64_t Bytes = 0;   // bytes of the files copied
  bool ServerSide = true;    // every file was copied by the server alone (copy-data)
  std::vector<std::string> Skipped;  // what was left out and why, one line each
  FolderTree::Stop Stopped = FolderTree::Stop::None;  // the walk passed a limit: nothing was done
  std::optional<Error> Err;  // what stopped the work
  std::string FailedAt;      // with Err: the entry it stopped at, relative to the folder ("" for itself)
};

// The walk's limits for a copy or a removal under the request's limits: links listed as entries,
// never followed; every folder with a name a write may act on is walked into.
WalkLimits operationLimits(const RequestLimits& limits, bool confined, bool countBytes);

// Copies the folder at from (canonical when confined) to the new folder at to: MKDIR of to (which
// must not exist), then each folder below, parents first, and each regular file by copyFile.
// Links and other entries are left out and named in Skipped, as are folders the walk could not
// read (they are made empty). Stops at the first failure; what was made by then stays.
TreeOutcome copyFolder(remote::SftpSession& session, const RequestLimits& limits, const std::string& from,
                       const std::string& to);

// Removes the folder at path (canonical when confined) and everything under it, deepest first:
// each folder's entries (REMOVE for files and links, which are never followed; RMDIR for folders,
// emptied before) in batches, then the folder itself. Confined, each folder's real path is checked
// before its entries go. Nothing is removed when the walk left anything out (a folder it could not
// list, a name no removal acts on): Err says what, with SSH_FX_DIR_NOT_EMPTY. Else it stops at the
// first failure, which names the entry; the rest stays.
TreeOutcome removeFolder(remote::SftpSession& session, const RequestLimits& limits, const std::string& path);

// The 413 text of a walk that passed a limit.
std::string walkLimitText(const RequestLimits& limits, FolderTree::Stop stop);
