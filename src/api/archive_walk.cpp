#include "api/archive_walk.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "remote/folder_reader.h"

namespace {

// A folder of the walk: its path, its entries in name order once listed, and for each entry
// that is a folder the tag it was listed under.
struct Folder {
  std::string Path;  // relative; empty for the archived folder itself
  std::vector<remote::Entry> Children;
  std::vector<std::size_t> ChildTags;  // kNoFolder for entries that are not folders
};

constexpr std::size_t kNoFolder = SIZE_MAX;

std::string childPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// A name a folder can hold. Listings keep the last element of a name that holds a '/', so a
// server that lists "x/.." gives "..": such an entry would be walked into the folder's parent and
// unpack outside the folder it is unpacked into. A NUL would cut the entry's name short.
bool plainElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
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
  // Listed several folders at once, in whatever order they complete; a folder's sub-folders are
  // asked for as soon as its listing is in.
  std::vector<Folder> folders(1);
  remote::FolderReader reader = session.readFolders(limits.MaxEntries);
  reader.add(root, 0);
  while (auto listed = reader.next()) {
    remote::DirectoryListing& listing = listed->Listing;
    if (listing.TooMany) {
      walk.Stopped = FolderWalk::Stop::TooManyEntries;
      return walk;
    }
    if (listing.Err) {
      const bool top = listed->Tag == 0;
      if (top || (listing.Err->Kind != ErrorKind::Status && listing.Err->Kind != ErrorKind::Eof)) {
        walk.Err = std::move(listing.Err);
        return walk;
      }
      walk.Notes.push_back(folders[listed->Tag].Path + "/: its contents are left out: " + listing.Err->Text);
      continue;
    }
    std::vector<remote::Entry>& children = listing.Entries;
    std::erase_if(children, [&](const remote::Entry& child) {
      if (plainElement(child.Name)) return false;
      walk.Notes.push_back(childPath(folders[listed->Tag].Path, child.Name) +
                           ": left out: the server gave a name that is no single path element");
      return true;
    });
    std::sort(children.begin(), children.end(),
              [](const remote::Entry& a, const remote::Entry& b) { return a.Name < b.Name; });
    std::vector<std::size_t> tags(children.size(), kNoFolder);
    for (std::size_t i = 0; i < children.size(); ++i) {
      const remote::Entry& child = children[i];
      if (remote::kindOf(child) == remote::EntryKind::File) {
        walk.Bytes += child.HasSize && child.Size > 0 ? static_cast<std::uint64_t>(child.Size) : 0;
        if (limits.MaxBytes > 0 && walk.Bytes > limits.MaxBytes) {
          walk.Stopped = FolderWalk::Stop::TooManyBytes;
          return walk;
        }
      } else if (remote::kindOf(child) == remote::EntryKind::Folder) {
        tags[i] = folders.size();
        std::string path = childPath(folders[listed->Tag].Path, child.Name);
        reader.add(entryServerPath(root, path), tags[i]);
        folders.push_back(Folder{.Path = std::move(path), .Children = {}, .ChildTags = {}});
      }
    }
    folders[listed->Tag].Children = std::move(children);
    folders[listed->Tag].ChildTags = std::move(tags);
  }

  // Depth first: each entry before the entries under it.
  std::vector<std::size_t> links;  // indices of the links in the entries
  struct Level {
    std::size_t Tag;
    std::size_t Next = 0;
  };
  std::vector<Level> levels{{0, 0}};
  while (!levels.empty()) {
    Level& level = levels.back();
    Folder& folder = folders[level.Tag];
    if (level.Next == folder.Children.size()) {
      folder.Children = {};  // its entries are in the walk now
      levels.pop_back();
      continue;
    }
    const std::size_t i = level.Next++;
    remote::Entry& child = folder.Children[i];
    std::string path = childPath(folder.Path, child.Name);
    const std::int64_t mtime = child.HasMtime ? child.Mtime : 0;
    switch (remote::kindOf(child)) {
      case remote::EntryKind::Folder:
        walk.Entries.push_back({.Path = std::move(path), .What = ArchiveEntry::Kind::Folder, .Size = 0,
                                .Mode = modeOf(child, 0755), .Mtime = mtime, .Target = {}});
        levels.push_back({folder.ChildTags[i], 0});  // `level` and `folder` are not used after it
        break;
      case remote::EntryKind::Link:
        if (limits.WithLinks) {
          links.push_back(walk.Entries.size());
          walk.Entries.push_back({.Path = std::move(path), .What = ArchiveEntry::Kind::Link, .Size = 0,
                                  .Mode = 0777, .Mtime = mtime, .Target = {}});
        }
        break;
      case remote::EntryKind::File:
        walk.Entries.push_back({.Path = std::move(path), .What = ArchiveEntry::Kind::File,
                                .Size = child.HasSize && child.Size > 0 ? static_cast<std::uint64_t>(child.Size) : 0,
                                .Mode = modeOf(child, 0644), .Mtime = mtime, .Target = {}});
        break;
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
