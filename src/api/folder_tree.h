#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/operations.h"

// A walked folder and every folder under it, as the walk hands it to the archive's plan. Plain
// data: no session behind it.

// One entry of a walked folder.
struct WalkedChild {
  static constexpr std::size_t kNoFolder = SIZE_MAX;
  remote::Entry Entry;
  std::size_t Folder = kNoFolder;  // a folder walked into: its index among the tree's folders
  Result<std::string> Target{};    // a link, with links kept: its target as stored, or why it is left out
};

// One folder of the tree, named by a link to its parent rather than by its whole path, so that a
// deep tree does not hold each folder's path again: its name is
// Folders[Parent].Children[Slot].Entry.Name. Its entries are in the byte order of their names.
struct WalkedFolder {
  static constexpr std::size_t kNoParent = SIZE_MAX;
  std::size_t Parent = kNoParent;  // the walked folder has none
  std::size_t Slot = 0;
  std::size_t PathBytes = 0;  // bytes of its path relative to the walked folder (0 for that one)
  std::size_t Depth = 0;      // 0 for the walked folder
  std::vector<WalkedChild> Children;
};

// A folder and every folder under it, as listed.
struct FolderTree {
  std::vector<WalkedFolder> Folders;  // the walked folder first
  std::uint64_t Bytes = 0;  // the files' sizes added up
  // Every entry's path relative to the walked folder, every note and every link's target, their
  // bytes added up: what the plan and the archive's own directory (zip's) hold of text.
  std::size_t NameBytes = 0;
  // What was left out, and why, one line each ("sub/: its contents are left out: permission denied").
  std::vector<std::string> Notes;
  enum class Stop { None, TooManyEntries, TooManyBytes, TooManyNameBytes, TooDeep };
  Stop Stopped = Stop::None;
  // The folder itself could not be read, or the session failed: nothing else counts.
  std::optional<Error> Err;
};

// The path of a folder of the tree relative to the walked folder, its names joined by '/'; empty
// for the walked folder. Valid while the folders' Children are in the tree.
std::string folderPath(const FolderTree& tree, std::size_t folder);
