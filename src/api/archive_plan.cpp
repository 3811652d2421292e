#include "api/archive_plan.h"

#include <utility>

#include "api/archive_names.h"

namespace {

std::uint32_t modeOf(const remote::Entry& e, std::uint32_t fallback) {
  return e.HasPermissions ? (e.Permissions & 07777) : fallback;
}

}  // namespace

ArchivePlan planArchive(FolderTree&& tree, bool withLinks, std::size_t maxPathBytes) {
  ArchivePlan plan{.Entries = {}, .Notes = std::move(tree.Notes)};
  if (tree.Folders.empty()) return plan;
  // A stack of (folder, next child) by index: the tree's vectors are not touched while it grows.
  // prefix is the path of the folder on top, with a '/' after it; each level knows where its own
  // part of prefix starts.
  struct Level {
    std::size_t Folder;
    std::size_t Next;
    std::size_t PrefixStart;
  };
  std::vector<Level> levels{{0, 0, 0}};
  std::string prefix;
  while (!levels.empty()) {
    const std::size_t folderIndex = levels.back().Folder;
    WalkedFolder& folder = tree.Folders[folderIndex];
    if (levels.back().Next == folder.Children.size()) {
      folder.Children = {};  // its entries are in the plan now
      prefix.resize(levels.back().PrefixStart);
      levels.pop_back();
      continue;
    }
    WalkedChild& child = folder.Children[levels.back().Next++];
    std::string path = prefix + child.Entry.Name;
    const remote::EntryKind kind = remote::kindOf(child.Entry);
    if (kind == remote::EntryKind::Link && !withLinks) continue;
    if (const std::string_view problem = archiveNameProblem(child.Entry.Name); !problem.empty()) {
      plan.Notes.push_back(path + ": left out: " + std::string(problem));
      continue;
    }
    if (path.size() > maxPathBytes) {
      plan.Notes.push_back(path + ": left out" + (kind == remote::EntryKind::Folder ? " with all it holds" : "") +
                           ": its path is " + std::to_string(path.size()) + " bytes long, more than the " +
                           std::to_string(maxPathBytes) + " the archive holds");
      continue;
    }
    const std::int64_t mtime = child.Entry.HasMtime ? child.Entry.Mtime : 0;
    switch (kind) {
      case remote::EntryKind::Folder:
        plan.Entries.push_back({.Path = path, .What = ArchiveEntry::Kind::Folder, .Size = 0,
                                .Mode = modeOf(child.Entry, 0755), .Mtime = mtime, .Target = {}});
        if (child.Folder < tree.Folders.size() && child.Folder > folderIndex) {
          levels.push_back({child.Folder, 0, prefix.size()});
          prefix += child.Entry.Name;
          prefix += '/';
        }
        break;
      case remote::EntryKind::Link:
        if (!child.Target) {
          plan.Notes.push_back(path + ": left out: " + child.Target.error().Text);
          break;
        }
        plan.Entries.push_back({.Path = std::move(path), .What = ArchiveEntry::Kind::Link, .Size = 0, .Mode = 0777,
                                .Mtime = mtime, .Target = std::move(*child.Target)});
        break;
      case remote::EntryKind::File:
        plan.Entries.push_back(
            {.Path = std::move(path), .What = ArchiveEntry::Kind::File,
             .Size = child.Entry.HasSize && child.Entry.Size > 0 ? static_cast<std::uint64_t>(child.Entry.Size) : 0,
             .Mode = modeOf(child.Entry, 0644), .Mtime = mtime, .Target = {}});
        break;
      case remote::EntryKind::Other:
        plan.Notes.push_back(path + ": left out: not a file, folder or symbolic link");
        break;
    }
  }
  return plan;
}
