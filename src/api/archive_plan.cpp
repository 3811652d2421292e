#include "api/archive_plan.h"

#include <utility>

namespace {

std::uint32_t modeOf(const remote::Entry& e, std::uint32_t fallback) {
  return e.HasPermissions ? (e.Permissions & 07777) : fallback;
}

}  // namespace

ArchivePlan planArchive(FolderTree&& tree, bool withLinks) {
  ArchivePlan plan{.Entries = {}, .Notes = std::move(tree.Notes)};
  // A stack of (folder, next child) by index: the tree's vectors are not touched while it grows.
  struct Level {
    std::size_t Folder;
    std::size_t Next;
  };
  std::vector<Level> levels{{0, 0}};
  while (!levels.empty()) {
    const std::size_t folderIndex = levels.back().Folder;
    WalkedFolder& folder = tree.Folders[folderIndex];
    if (levels.back().Next == folder.Children.size()) {
      folder.Children = {};  // its entries are in the plan now
      levels.pop_back();
      continue;
    }
    WalkedChild& child = folder.Children[levels.back().Next++];
    std::string path = folder.Path.empty() ? child.Entry.Name : folder.Path + "/" + child.Entry.Name;
    const std::int64_t mtime = child.Entry.HasMtime ? child.Entry.Mtime : 0;
    switch (remote::kindOf(child.Entry)) {
      case remote::EntryKind::Folder:
        plan.Entries.push_back({.Path = std::move(path), .What = ArchiveEntry::Kind::Folder, .Size = 0,
                                .Mode = modeOf(child.Entry, 0755), .Mtime = mtime, .Target = {}});
        levels.push_back({child.Folder, 0});
        break;
      case remote::EntryKind::Link:
        if (!withLinks) break;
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
