#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/session.h"

struct WalkLimits {
  std::size_t MaxEntries = 0;
  std::uint64_t MaxBytes = 0;  // 0: no limit
  bool WithLinks = false;      // symbolic links are kept (with their targets) rather than left out
};

// One entry of a walked folder.
struct WalkedChild {
  static constexpr std::size_t kNoFolder = SIZE_MAX;
  remote::Entry Entry;
  std::size_t Folder = kNoFolder;  // a folder: its index among the tree's folders
  Result<std::string> Target{};    // a link, with links kept: its target as stored, or why it is left out
};

// One folder of the tree: its path relative to the walked folder (empty for that one itself) and
// its entries in the byte order of their names.
struct WalkedFolder {
  std::string Path;
  std::vector<WalkedChild> Children;
};

// A folder and every folder under it, as listed.
struct FolderTree {
  std::vector<WalkedFolder> Folders;  // the walked folder first
  std::uint64_t Bytes = 0;  // the files' sizes added up
  // What was left out, and why, one line each ("sub/: its contents are left out: permission denied").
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
// time. A sub-folder that cannot be read stays in as an empty folder and is noted; names that are
// no single path element are noted and left out. Stops as soon as more than MaxEntries entries
// have been listed (so at most that many are ever held) or the files pass MaxBytes.
FolderTree walkFolder(remote::SftpSession& session, const std::string& root, const WalkLimits& limits);
