#include "api/archive_walk.h"

#include <algorithm>
#include <utility>

#include "remote/folder_reader.h"

namespace {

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

bool perEntry(const Error& e) { return e.Kind == ErrorKind::Status || e.Kind == ErrorKind::Eof; }

// Lists every folder; false when the walk has to stop (a limit, or the tree's Err).
bool listFolders(remote::SftpSession& session, const std::string& root, const WalkLimits& limits, FolderTree& tree) {
  // Listed several folders at once, in whatever order they complete; a folder's sub-folders are
  // asked for as soon as its listing is in.
  tree.Folders.resize(1);
  remote::FolderReader reader = session.readFolders(limits.MaxEntries);
  reader.add(root, 0);
  while (auto listed = reader.next()) {
    remote::DirectoryListing& listing = listed->Listing;
    const std::size_t tag = listed->Tag;
    if (listing.TooMany) {
      tree.Stopped = FolderTree::Stop::TooManyEntries;
      return false;
    }
    if (listing.Err) {
      if (tag == 0 || !perEntry(*listing.Err)) {
        tree.Err = std::move(listing.Err);
        return false;
      }
      tree.Notes.push_back(tree.Folders[tag].Path + "/: its contents are left out: " + listing.Err->Text);
      continue;
    }
    std::vector<remote::Entry>& entries = listing.Entries;
    std::erase_if(entries, [&](const remote::Entry& child) {
      if (plainElement(child.Name)) return false;
      tree.Notes.push_back(childPath(tree.Folders[tag].Path, child.Name) +
                           ": left out: the server gave a name that is no single path element");
      return true;
    });
    std::sort(entries.begin(), entries.end(),
              [](const remote::Entry& a, const remote::Entry& b) { return a.Name < b.Name; });
    std::vector<WalkedChild> children;
    children.reserve(entries.size());
    for (remote::Entry& entry : entries) {
      WalkedChild child{.Entry = std::move(entry)};
      if (remote::kindOf(child.Entry) == remote::EntryKind::File) {
        tree.Bytes += child.Entry.HasSize && child.Entry.Size > 0 ? static_cast<std::uint64_t>(child.Entry.Size) : 0;
        if (limits.MaxBytes > 0 && tree.Bytes > limits.MaxBytes) {
          tree.Stopped = FolderTree::Stop::TooManyBytes;
          return false;
        }
      } else if (remote::kindOf(child.Entry) == remote::EntryKind::Folder) {
        child.Folder = tree.Folders.size();
        std::string path = childPath(tree.Folders[tag].Path, child.Entry.Name);
        reader.add(entryServerPath(root, path), child.Folder);
        tree.Folders.push_back(WalkedFolder{.Path = std::move(path), .Children = {}});
      }
      children.push_back(std::move(child));
    }
    tree.Folders[tag].Children = std::move(children);
  }
  return true;
}

// Reads the targets of every link in the tree.
void readTargets(remote::SftpSession& session, const std::string& root, FolderTree& tree) {
  std::vector<WalkedChild*> links;
  std::vector<std::string> paths;
  for (WalkedFolder& folder : tree.Folders) {
    for (WalkedChild& child : folder.Children) {
      if (remote::kindOf(child.Entry) != remote::EntryKind::Link) continue;
      links.push_back(&child);
      paths.push_back(entryServerPath(root, childPath(folder.Path, child.Entry.Name)));
    }
  }
  if (links.empty()) return;
  std::vector<Result<std::string>> targets = session.readLinks(paths);
  for (std::size_t k = 0; k < links.size(); ++k) {
    if (!targets[k] && targets[k].error().Kind != ErrorKind::Status && targets[k].error().Kind != ErrorKind::Denied) {
      tree.Err = targets[k].error();  // the session failed: no later answer counts
      return;
    }
    links[k]->Target = std::move(targets[k]);
  }
}

}  // namespace

std::string entryServerPath(const std::string& root, const std::string& relative) {
  if (relative.empty()) return root;
  if (root.ends_with('/')) return root + relative;
  return root + "/" + relative;
}

FolderTree walkFolder(remote::SftpSession& session, const std::string& root, const WalkLimits& limits) {
  FolderTree tree;
  if (listFolders(session, root, limits, tree) && limits.WithLinks) readTargets(session, root, tree);
  return tree;
}
