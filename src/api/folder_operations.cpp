#include "api/folder_operations.h"

#include <utility>

#include "api/services.h"
#include "remote/file_operations.h"
#include "sftp/messages.h"

namespace {

// A server path below a folder's.
std::string below(const std::string& folder, const std::string& name) {
  return folder + (folder.ends_with('/') ? "" : "/") + name;
}

// The path of an entry relative to the walked folder.
std::string relative(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::size_t entriesOf(const FolderTree& tree) {
  std::size_t n = 1;
  for (const WalkedFolder& folder : tree.Folders) n += folder.Children.size();
  return n;
}

// Takes what the walk says; false when nothing may be done.
bool walked(FolderTree& tree, TreeOutcome& outcome) {
  outcome.Stopped = tree.Stopped;
  if (tree.Err) outcome.Err = std::move(tree.Err);
  if (outcome.Stopped != FolderTree::Stop::None || outcome.Err) return false;
  outcome.Entries = entriesOf(tree);
  outcome.Skipped = std::move(tree.Notes);
  return true;
}

}  // namespace

WalkLimits operationLimits(const RequestLimits& limits, bool confined, bool countBytes) {
  return WalkLimits{.MaxEntries = limits.ArchiveMaxFiles,
                    .MaxBytes = countBytes ? limits.ArchiveMaxBytes : 0,
                    .MaxNameBytes = limits.ListMaxBytes,
                    .MaxPathBytes = SIZE_MAX,
                    .WithLinks = false,
                    .FolderNameProblem = confined ? remote::confinedNameProblem : remote::plainNameProblem};
}

TreeOutcome copyFolder(remote::SftpSession& session, const RequestLimits& limits, const std::string& from,
                       const std::string& to) {
  TreeOutcome outcome;
  const WalkLimits walkLimits = operationLimits(limits, session.confined(), true);
  FolderTree tree = walkFolder(session, from, walkLimits);
  if (!walked(tree, outcome)) return outcome;
  const auto stop = [&](Error err, std::string at) {
    outcome.Err = std::move(err);
    outcome.FailedAt = std::move(at);
    return outcome;
  };

  // The folder itself: MKDIR fails when anything is there.
  if (auto made = remote::makeFolderAt(session, to); !made) return stop(made.error(), "");
  ++outcome.Done;
  outcome.ServerSide = true;
  bool copiedAny = false;
  // Parents come before their sub-folders in the tree, so each folder is made before its entries.
  for (std::size_t f = 0; f < tree.Folders.size(); ++f) {
    const std::string at = folderPath(tree, f);
    const std::string source = entryServerPath(from, at);
    const std::string target = entryServerPath(to, at);
    if (auto same = remote::checkFolder(session, target); !same) return stop(same.error(), at);
    for (const WalkedChild& child : tree.Folders[f].Children) {
      const std::string name = relative(at, child.Entry.Name);
      if (auto problem = walkLimits.FolderNameProblem(child.Entry.Name); !problem.empty()) {
        outcome.Skipped.push_back(name + ": " + std::string(problem));
        continue;
      }
      switch (remote::kindOf(child.Entry)) {
        case remote::EntryKind::Folder: {
          auto made = remote::makeFolderAt(session, below(target, child.Entry.Name));
          if (!made) return stop(made.error(), name);
          ++outcome.Done;
          break;
        }
        case remote::EntryKind::File: {
          remote::FileCopy copy = remote::copyFile(session, below(source, child.Entry.Name),
                                                   below(target, child.Entry.Name), remote::permissionsOf(child.Entry));
          if (copy.Err) return stop(std::move(*copy.Err), name);
          ++outcome.Done;
          ++outcome.Files;
          outcome.Bytes += copy.Bytes;
          outcome.ServerSide = outcome.ServerSide && copy.ServerSide;
          copiedAny = true;
          break;
        }
        case remote::EntryKind::Link:
          outcome.Skipped.push_back(name + ": a symbolic link, which a copy leaves out");
          break;
        case remote::EntryKind::Other:
          outcome.Skipped.push_back(name + ": neither a file nor a folder");
          break;
      }
    }
  }
  if (!copiedAny) outcome.ServerSide = false;
  return outcome;
}

TreeOutcome removeFolder(remote::SftpSession& session, const RequestLimits& limits, const std::string& path) {
  TreeOutcome outcome;
  const WalkLimits walkLimits = operationLimits(limits, session.confined(), false);
  FolderTree tree = walkFolder(session, path, walkLimits);
  if (!walked(tree, outcome)) return outcome;
  outcome.ServerSide = false;
  // What the walk could not list, or names no removal may act on, would stay and keep the folder:
  // nothing is removed then.
  for (std::size_t f = 0; f < tree.Folders.size(); ++f) {
    for (const WalkedChild& child : tree.Folders[f].Children) {
      if (auto problem = walkLimits.FolderNameProblem(child.Entry.Name); !problem.empty()) {
        outcome.Skipped.push_back(relative(folderPath(tree, f), child.Entry.Name) + ": " + std::string(problem));
      }
    }
  }
  if (!outcome.Skipped.empty()) {
    Error kept("nothing was removed, since not everything in it can be: " + outcome.Skipped.front() +
                   (outcome.Skipped.size() > 1 ? " (and " + std::to_string(outcome.Skipped.size() - 1) + " more)" : ""),
               ErrorKind::Status);
    kept.Code = sftp::SSH_FX_DIR_NOT_EMPTY;
    outcome.Err = std::move(kept);
    return outcome;
  }

  std::vector<remote::Removal> removals;
  std::vector<std::string> names;  // relative paths of the removals, for the failure's text
  // A sub-folder comes after its parent in the tree: from the last folder back, each is emptied
  // after every folder below it.
  for (std::size_t f = tree.Folders.size(); f-- > 0;) {
    const std::string at = folderPath(tree, f);
    const std::string folder = entryServerPath(path, at);
    if (auto same = remote::checkFolder(session, folder); !same) {
      outcome.Err = same.error();
      outcome.FailedAt = at;
      return outcome;
    }
    removals.clear();
    names.clear();
    for (const WalkedChild& child : tree.Folders[f].Children) {
      const std::string name = relative(at, child.Entry.Name);
      removals.push_back(remote::Removal{.Path = below(folder, child.Entry.Name),
                                         .Folder = remote::kindOf(child.Entry) == remote::EntryKind::Folder});
      names.push_back(name);
    }
    if (f == 0) {
      removals.push_back(remote::Removal{.Path = path, .Folder = true});
      names.emplace_back();
    }
    const remote::Removed removed = remote::removeEntries(session, removals);
    outcome.Done += removed.Count;
    if (removed.Err) {
      outcome.Err = removed.Err;
      outcome.FailedAt = names[removed.FailedAt];
      return outcome;
    }
  }
  return outcome;
}

std::string walkLimitText(const RequestLimits& limits, FolderTree::Stop stop) {
  switch (stop) {
    case FolderTree::Stop::TooManyEntries:
      return "The folder holds more than " + std::to_string(limits.ArchiveMaxFiles) +
             " entries, the most one copy or delete may take (ARCHIVE_MAX_FILES)";
    case FolderTree::Stop::TooManyBytes:
      return "The folder holds more than " + std::to_string(limits.ArchiveMaxBytes) +
             " bytes, the most one copy may take (ARCHIVE_MAX_BYTES)";
    case FolderTree::Stop::TooManyNameBytes:
      return "The folder holds more than " + std::to_string(limits.ListMaxBytes) +
             " bytes of names and paths, the most one copy or delete may take (LIST_MAX_BYTES)";
    case FolderTree::Stop::TooDeep:
      return "The folder holds folders nested more than " + std::to_string(kMaxWalkDepth) +
             " deep, the most one copy or delete may take";
    case FolderTree::Stop::None: break;
  }
  return {};
}
