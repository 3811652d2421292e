#include "api/archive_walk.h"

#include <algorithm>
#include <utility>

namespace {

// A folder being walked: its entries in name order and the next one to take.
struct Level {
  std::string Path;  // relative; empty for the archived folder itself
  std::vector<remote::Entry> Children;
  std::size_t Next = 0;
};

std::string childPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

std::uint32_t modeOf(const remote::Entry& e, std::uint32_t fallback) {
  return e.HasPermissions ? (e.Permissions & 07777) : fallback;
}

}  // namespace

std::string entryServerPath(const std::string& root, const std::string& relative) {
  if (relative.empty()) return root;
  if (root.ends_with('/')) return root + relative;
  return root + "/" + relative;
}

FolderWalk walkFolder(remote::SftpSession& session, const std::string& root, const WalkLimits& limits) {
  FolderWalk walk;
  std::size_t listed = 0;  // entries held: those taken and those waiting in the levels
  std::vector<Level> levels;

  // Lists a folder into a new level; false when the walk must stop.
  const auto descend = [&](std::string path) {
    remote::DirectoryListing listing =
        session.readDirectory(entryServerPath(root, path), limits.MaxEntries - listed);
    if (listing.TooMany) {
      walk.Stopped = FolderWalk::Stop::TooManyEntries;
      return false;
    }
    if (listing.Err) {
      const bool top = path.empty();
      if (top || (listing.Err->Kind != ErrorKind::Status && listing.Err->Kind != ErrorKind::Eof)) {
        walk.Err = std::move(listing.Err);
        return false;
      }
      walk.Notes.push_back(path + "/: its contents are left out: " + listing.Err->Text);
      return true;
    }
    listed += listing.Entries.size();
    std::sort(listing.Entries.begin(), listing.Entries.end(),
              [](const remote::Entry& a, const remote::Entry& b) { return a.Name < b.Name; });
    levels.push_back(Level{.Path = std::move(path), .Children = std::move(listing.Entries), .Next = 0});
    return true;
  };

  std::vector<std::size_t> links;  // indices of the links in the entries
  if (!descend("")) return walk;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.Next == level.Children.size()) {
      levels.pop_back();
      continue;
    }
    remote::Entry child = std::move(level.Children[level.Next++]);
    std::string path = childPath(level.Path, child.Name);
    const std::int64_t mtime = child.HasMtime ? child.Mtime : 0;
    switch (remote::kindOf(child)) {
      case remote::EntryKind::Folder:
        walk.Entries.push_back({.Path = path, .What = ArchiveEntry::Kind::Folder, .Size = 0,
                                .Mode = modeOf(child, 0755), .Mtime = mtime, .Target = {}});
        if (!descend(std::move(path))) return walk;  // a new level: `level` is not used after it
        break;
      case remote::EntryKind::Link:
        if (limits.WithLinks) {
          links.push_back(walk.Entries.size());
          walk.Entries.push_back({.Path = std::move(path), .What = ArchiveEntry::Kind::Link, .Size = 0,
                                  .Mode = 0777, .Mtime = mtime, .Target = {}});
        }
        break;
      case remote::EntryKind::File: {
        const std::uint64_t size = child.HasSize && child.Size > 0 ? static_cast<std::uint64_t>(child.Size) : 0;
        walk.Bytes += size;
        if (limits.MaxBytes > 0 && walk.Bytes > limits.MaxBytes) {
          walk.Stopped = FolderWalk::Stop::TooManyBytes;
          return walk;
        }
        walk.Entries.push_back({.Path = std::move(path), .What = ArchiveEntry::Kind::File, .Size = size,
                                .Mode = modeOf(child, 0644), .Mtime = mtime, .Target = {}});
        break;
      }
      case remote::EntryKind::Other:
        walk.Notes.push_back(path + ": left out: not a file, folder or symbolic link");
        break;
    }
  }

  if (links.empty()) return walk;
  std::vector<std::string> paths;
  paths.reserve(links.size());
  for (const std::size_t i : links) paths.push_back(entryServerPath(root, walk.Entries[i].Path));
  std::vector<Result<std::string>> targets = session.readLinks(paths);
  std::vector<bool> dropped(walk.Entries.size(), false);
  for (std::size_t k = 0; k < links.size(); ++k) {
    ArchiveEntry& link = walk.Entries[links[k]];
    if (targets[k]) {
      link.Target = std::move(*targets[k]);
      continue;
    }
    const Error& err = targets[k].error();
    if (err.Kind != ErrorKind::Status && err.Kind != ErrorKind::Denied) {
      walk.Err = err;
      return walk;
    }
    walk.Notes.push_back(link.Path + ": left out: " + err.Text);
    dropped[links[k]] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < walk.Entries.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) walk.Entries[kept] = std::move(walk.Entries[i]);
    ++kept;
  }
  walk.Entries.resize(kept);
  return walk;
}
