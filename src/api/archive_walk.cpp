#include "api/archive_walk.h"

#include <algorithm>
#include <utility>

#include "api/archive_names.h"
#include "remote/folder_reader.h"

namespace {

bool perEntry(const Error& e) { return e.Kind == ErrorKind::Status || e.Kind == ErrorKind::Eof; }

// A note of the walk; false when the notes pass the limit on bytes of names.
bool note(FolderTree& tree, const WalkLimits& limits, std::string text) {
  tree.NameBytes += text.size();
  tree.Notes.push_back(std::move(text));
  if (tree.NameBytes <= limits.MaxNameBytes) return true;
  tree.Stopped = FolderTree::Stop::TooManyNameBytes;
  return false;
}

// Lists every folder; false when the walk has to stop (a limit, or the tree's Err).
bool listFolders(remote::SftpSession& session, const std::string& root, const WalkLimits& limits, FolderTree& tree) {
  // Listed several folders at once, in whatever order they complete; a folder's sub-folders are
  // asked for as soon as its listing is in.
  tree.Folders.resize(1);
  remote::FolderReader reader = session.readFolders(limits.MaxEntries, limits.MaxNameBytes);
  reader.add(root, 0);
  while (auto listed = reader.next()) {
    remote::DirectoryListing& listing = listed->Listing;
    const std::size_t tag = listed->Tag;
    if (listing.TooMany || listing.TooManyBytes) {
      tree.Stopped = listing.TooMany ? FolderTree::Stop::TooManyEntries : FolderTree::Stop::TooManyNameBytes;
      return false;
    }
    if (listing.Err) {
      if (tag == 0 || !perEntry(*listing.Err)) {
        tree.Err = std::move(listing.Err);
        return false;
      }
      if (!note(tree, limits, folderPath(tree, tag) + "/: its contents are left out: " + listing.Err->Text)) return false;
      continue;
    }
    std::vector<remote::Entry>& entries = listing.Entries;
    std::sort(entries.begin(), entries.end(),
              [](const remote::Entry& a, const remote::Entry& b) { return a.Name < b.Name; });
    const std::size_t parentBytes = tree.Folders[tag].PathBytes;
    const std::size_t depth = tree.Folders[tag].Depth + 1;
    std::string serverPath;  // of this folder, built once the first sub-folder needs it
    std::vector<WalkedChild> children;
    children.reserve(entries.size());
    for (remote::Entry& entry : entries) {
      const std::size_t pathBytes = (tag == 0 ? 0 : parentBytes + 1) + entry.Name.size();
      tree.NameBytes += pathBytes;
      if (tree.NameBytes > limits.MaxNameBytes) {
        tree.Stopped = FolderTree::Stop::TooManyNameBytes;
        return false;
      }
      WalkedChild child{.Entry = std::move(entry)};
      if (remote::kindOf(child.Entry) == remote::EntryKind::File) {
        tree.Bytes += child.Entry.HasSize && child.Entry.Size > 0 ? static_cast<std::uint64_t>(child.Entry.Size) : 0;
        if (limits.MaxBytes > 0 && tree.Bytes > limits.MaxBytes) {
          tree.Stopped = FolderTree::Stop::TooManyBytes;
          return false;
        }
      } else if (remote::kindOf(child.Entry) == remote::EntryKind::Folder &&
                 limits.FolderNameProblem(child.Entry.Name).empty() && pathBytes <= limits.MaxPathBytes) {
        if (depth > kMaxWalkDepth) {
          tree.Stopped = FolderTree::Stop::TooDeep;
          return false;
        }
        if (serverPath.empty()) serverPath = entryServerPath(root, folderPath(tree, tag));
        child.Folder = tree.Folders.size();
        reader.add(serverPath + (serverPath.ends_with('/') ? "" : "/") + child.Entry.Name, child.Folder);
        tree.Folders.push_back(
            WalkedFolder{.Parent = tag, .Slot = children.size(), .PathBytes = pathBytes, .Depth = depth, .Children = {}});
      }
      children.push_back(std::move(child));
    }
    tree.Folders[tag].Children = std::move(children);
  }
  return true;
}

// Links whose targets are asked for in one go: their paths are built and their targets counted
// against the bytes of names a batch at a time.
constexpr std::size_t kLinkBatch = 64;

// Reads the targets of every link in the tree; they count among its bytes of names.
void readTargets(remote::SftpSession& session, const std::string& root, const WalkLimits& limits, FolderTree& tree) {
  std::vector<std::pair<std::size_t, WalkedChild*>> links;  // (folder, link)
  for (std::size_t f = 0; f < tree.Folders.size(); ++f) {
    for (WalkedChild& child : tree.Folders[f].Children) {
      if (remote::kindOf(child.Entry) != remote::EntryKind::Link) continue;
      if (!archiveNameProblem(child.Entry.Name).empty()) continue;  // left out by the plan
      links.emplace_back(f, &child);
    }
  }
  std::size_t prefixFolder = WalkedFolder::kNoParent;
  std::string prefix;
  for (std::size_t first = 0; first < links.size(); first += kLinkBatch) {
    const std::size_t end = std::min(links.size(), first + kLinkBatch);
    std::vector<std::string> paths;
    for (std::size_t k = first; k < end; ++k) {
      if (links[k].first != prefixFolder) {
        prefixFolder = links[k].first;
        prefix = entryServerPath(root, folderPath(tree, prefixFolder));
        if (!prefix.ends_with('/')) prefix += '/';
      }
      paths.push_back(prefix + links[k].second->Entry.Name);
    }
    std::vector<Result<std::string>> targets = session.readLinks(paths);
    for (std::size_t k = first; k < end; ++k) {
      Result<std::string>& target = targets[k - first];
      if (!target && target.error().Kind != ErrorKind::Status && target.error().Kind != ErrorKind::Denied) {
        tree.Err = target.error();  // the session failed: no later answer counts
        return;
      }
      tree.NameBytes += target ? target->size() : 0;
      if (tree.NameBytes > limits.MaxNameBytes) {
        tree.Stopped = FolderTree::Stop::TooManyNameBytes;
        return;
      }
      links[k].second->Target = std::move(target);
    }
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
  if (listFolders(session, root, limits, tree) && limits.WithLinks) readTargets(session, root, limits, tree);
  return tree;
}
