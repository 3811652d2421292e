#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/folder_tree.h"

// One entry of a folder's archive, named by its own name and its folder's entry, so that a deep
// tree does not hold every folder's path again for each entry under it.
struct ArchiveEntry {
  enum class Kind : std::uint8_t { Folder, File, Link };
  static constexpr std::size_t kTopLevel = SIZE_MAX;
  std::string Name;
  std::size_t Parent = kTopLevel;  // the index of its folder's entry, which comes before it
  Kind What = Kind::File;
  std::uint64_t Size = 0;  // files: the size the listing gave
  std::uint32_t Mode = 0;  // permission bits
  std::int64_t Mtime = 0;
  std::string Target;  // links: the target to store
};

// What goes into the archive, in order, and what was left out.
struct ArchivePlan {
  std::vector<ArchiveEntry> Entries;
  std::vector<std::string> Notes;  // the walk's notes, then the plan's own

  // The path of entry i relative to the archived folder, elements separated by '/'.
  [[nodiscard]] std::string path(std::size_t i) const;
};

// The tree's entries depth first, each before the entries under it, each folder's in the order
// the tree holds them. Links are kept when the walk read their targets, those whose target could
// not be had are noted and left out, and entries other than files, folders and links are noted
// and left out. So is an entry whose name the archive cannot hold (archiveNameProblem) or whose
// path is longer than maxPathBytes, a folder with everything under it. Each folder's entries are
// freed from the tree once they are in the plan.
ArchivePlan planArchive(FolderTree&& tree, bool withLinks, std::size_t maxPathBytes = SIZE_MAX);
