#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/archive_names.h"
#include "api/folder_tree.h"
#include "remote/session.h"

// Folders nested deeper than this under the archived folder stop the walk: no real folder is,
// and a path that deep is at least 2 KB long.
inline constexpr std::size_t kMaxWalkDepth = 1024;

struct WalkLimits {
  std::size_t MaxEntries = 0;
  std::uint64_t MaxBytes = 0;  // 0: no limit
  // Bytes of names held and of the entries' paths built from them (see FolderTree::NameBytes).
  std::size_t MaxNameBytes = SIZE_MAX;
  // An entry path longer than this cannot be archived: a folder past it is not walked into.
  std::size_t MaxPathBytes = SIZE_MAX;
  bool WithLinks = false;      // symbolic links are kept (with their targets) rather than left out
  // Why a folder of this name is not walked into; empty when it is. The archive's rule by default.
  std::string_view (*FolderNameProblem)(std::string_view name) = archiveNameProblem;
};

// The server's path of an entry of the folder at root (a server path).
std::string entryServerPath(const std::string& root, const std::string& relative);

// Lists root and every folder under it, several folders at once (see sftp::FolderLister), not
// following symbolic links (READDIR reports a link as one), with the entries' types, sizes, modes
// and times from the listings; with links kept, their targets are read afterwards, up to 64 at a
// time. A sub-folder that cannot be read stays in as an empty folder and is noted. A folder whose
// name FolderNameProblem refuses (the archive's rule unless told) or whose path is longer than MaxPathBytes is
// not walked into; the plan leaves it out. Stops as soon as more than MaxEntries entries have
// been listed (so at most that many are ever held), the files pass MaxBytes, the names held or
// NameBytes (with the links' targets) pass MaxNameBytes, or a folder lies deeper than kMaxWalkDepth.
FolderTree walkFolder(remote::SftpSession& session, const std::string& root, const WalkLimits& limits);
