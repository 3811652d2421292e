#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/session.h"

// One entry of a folder's archive.
struct ArchiveEntry {
  enum class Kind : std::uint8_t { Folder, File, Link };
  std::string Path;  // relative to the archived folder, elements separated by '/'
  Kind What = Kind::File;
  std::uint64_t Size = 0;  // files: the size the listing gave
  std::uint32_t Mode = 0;  // permission bits
  std::int64_t Mtime = 0;
  std::string Target;  // links: the target to store
};

struct WalkLimits {
  std::size_t MaxEntries = 0;
  std::uint64_t MaxBytes = 0;  // 0: no limit
  bool WithLinks = false;      // symbolic links are kept (with their targets) rather than left out
};

// A folder walked depth first: each entry before the entries under it, the entries of a folder
// in the byte order of their names.
struct FolderWalk {
  std::vector<ArchiveEntry> Entries;
  std::uint64_t Bytes = 0;  // the files' sizes added up
  // What was left out, and why, one line each ("sub/x: left out: permission denied").
  std::vector<std::string> Notes;
  enum class Stop { None, TooManyEntries, TooManyBytes };
  Stop Stopped = Stop::None;
  // The folder itself could not be read, or the session failed: nothing else counts.
  std::optional<Error> Err;
};

// The server's path of an entry of the folder at root (a server path).
std::string entryServerPath(const std::string& root, const std::string& relative);

// Lists root and every folder under it, several folders at once (see sftp::FolderLister), not
// following symbolic links (READDIR reports a link as one), with the entries' types, sizes, modes
// and times from the listings; with links kept, their targets are read afterwards, up to 64 at a
// time. A sub-folder that cannot be read stays in as an empty folder and is noted; entries other
// than files, folders and links, and names that are no single path element, are noted and left
// out. Stops as soon as more than MaxEntries
// entries have been listed (so at most that many are ever held) or the files pass MaxBytes.
FolderWalk walkFolder(remote::SftpSession& session, const std::string& root, const WalkLimits& limits);
