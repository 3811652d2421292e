#include "api/archive_plan.h"

#include <utility>

#include "api/archive_names.h"

namespace {

std::uint32_t modeOf(const remote::Entry& e, std::uint32_t fallback) {
  return e.HasPermissions ? (e.Permissions & 07777) : fallback;
}

}  // namespace

std::string ArchivePlan::path(std::size_t i) const {
  std::size_t bytes = Entries[i].Name.size();
  for (std::size_t p = Entries[i].Parent; p != ArchiveEntry::kTopLevel; p = Entries[p].Parent) {
    bytes += Entries[p].Name.size() + 1;
  }
  std::string out(bytes, '/');
  for (std::size_t e = i, end = bytes;; e = Entries[e].Parent) {
    const std::string& name = Entries[e].Name;
    end -= name.size();
    out.replace(end, name.size(), name);
    if (Entries[e].Parent == ArchiveEntry::kTopLevel) break;
    --end;
  }
  return out;
}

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
    std::size_t Entry;  // the folder's own entry in the plan
  };
  std::vector<Level> levels{{0, 0, 0, ArchiveEntry::kTopLevel}};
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
    const std::size_t parent = levels.back().Entry;
    // The whole path is built only for a note.
    const auto path = [&] { return prefix + child.Entry.Name; };
    const std::size_t pathBytes = prefix.size() + child.Entry.Name.size();
    const remote::EntryKind kind = remote::kindOf(child.Entry);
    if (kind == remote::EntryKind::Link && !withLinks) continue;
    if (const std::string_view problem = archiveNameProblem(child.Entry.Name); !problem.empty()) {
      plan.Notes.push_back(path() + ": left out: " + std::string(problem));
      continue;
    }
    if (pathBytes > maxPathBytes) {
      plan.Notes.push_back(path() + ": left out" + (kind == remote::EntryKind::Folder ? " with all it holds" : "") +
                           ": its path is " + std::to_string(pathBytes) + " bytes long, more than the " +
                           std::to_string(maxPathBytes) + " the archive holds");
      continue;
    }
    const std::int64_t mtime = child.Entry.HasMtime ? child.Entry.Mtime : 0;
    switch (kind) {
      case remote::EntryKind::Folder:
        plan.Entries.push_back({.Name = child.Entry.Name, .Parent = parent, .What = ArchiveEntry::Kind::Folder,
                                .Size = 0, .Mode = modeOf(child.Entry, 0755), .Mtime = mtime, .Target = {}});
        if (child.Folder < tree.Folders.size() && child.Folder > folderIndex) {
          levels.push_back({child.Folder, 0, prefix.size(), plan.Entries.size() - 1});
          prefix += child.Entry.Name;
          prefix += '/';
        }
        break;
      case remote::EntryKind::Link:
        if (!child.Target) {
          plan.Notes.push_back(path() + ": left out: " + child.Target.error().Text);
          break;
        }
        plan.Entries.push_back({.Name = std::move(child.Entry.Name), .Parent = parent, .What = ArchiveEntry::Kind::Link,
                                .Size = 0, .Mode = 0777, .Mtime = mtime, .Target = std::move(*child.Target)});
        break;
      case remote::EntryKind::File:
        plan.Entries.push_back(
            {.Name = std::move(child.Entry.Name), .Parent = parent, .What = ArchiveEntry::Kind::File,
             .Size = child.Entry.HasSize && child.Entry.Size > 0 ? static_cast<std::uint64_t>(child.Entry.Size) : 0,
             .Mode = modeOf(child.Entry, 0644), .Mtime = mtime, .Target = {}});
        break;
      case remote::EntryKind::Other:
        plan.Notes.push_back(path() + ": left out: not a file, folder or symbolic link");
        break;
    }
  }
  return plan;
}
