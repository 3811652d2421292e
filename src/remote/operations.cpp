#include "remote/operations.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "remote/path.h"
#include "sftp/same_file.h"

namespace remote {
namespace {

}  // namespace

Entry entryOf(std::string name, const sftp::Attributes& attrs) {
  Entry e;
  e.Name = std::move(name);
  e.HasSize = attrs.has(sftp::SSH_FILEXFER_ATTR_SIZE);
  if (e.HasSize) e.Size = static_cast<std::int64_t>(attrs.Size);
  e.IsDir = attrs.isDirectory();
  e.HasMtime = attrs.has(sftp::SSH_FILEXFER_ATTR_ACMODTIME);
  if (e.HasMtime) e.Mtime = attrs.Mtime;
  e.HasPermissions = attrs.has(sftp::SSH_FILEXFER_ATTR_PERMISSIONS);
  if (e.HasPermissions) e.Permissions = attrs.Permissions;
  return e;
}

namespace {

Error alreadyClosed() { return Error("file already closed"); }

// READDIRs sent together: at first two, so that a directory of one page has its names and its
// end in one round trip, then four at a time.
constexpr std::size_t kFirstReadDirs = 2;
constexpr std::size_t kReadDirBatch = 4;

using sftp::copyWindow;
using sftp::kLongLinkWindow;

}  // namespace

Entry listedEntry(sftp::NameEntry name) {
  return entryOf(remotepath::takeLastElement(std::move(name.Filename)), name.Attrs);
}

EntryKind kindOf(const Entry& e) {
  constexpr std::uint32_t kFileTypeLink = 0xA000;
  if (!e.HasPermissions) return e.IsDir ? EntryKind::Folder : EntryKind::File;
  switch (e.Permissions & sftp::kFileTypeMask) {
    case sftp::kFileTypeRegular: return EntryKind::File;
    case sftp::kFileTypeDirectory: return EntryKind::Folder;
    case kFileTypeLink: return EntryKind::Link;
    default: return EntryKind::Other;
  }
}

Result<std::string> workingDirectory(sftp::Client& client) { return client.realPath("."); }

namespace {

// The handle of a folder to list, opened checked or not; for a checked one, the FSTAT of the
// handle is on its way.
struct OpenedFolder {
  Result<std::string> Handle;
  std::optional<sftp::Attributes> AtPath;
  std::uint32_t CheckId = 0;
};

OpenedFolder openFolder(sftp::Client& client, std::string_view path, bool checked) {
  if (!checked) return {.Handle = client.openDir(path), .AtPath = std::nullopt, .CheckId = 0};
  sftp::CheckedOpen opened = client.lstatAndOpen(path, true);
  // A folder that cannot be opened has nothing to check: the OPENDIR's own answer says why.
  if (!opened.Handle) return {.Handle = std::move(opened.Handle), .AtPath = std::nullopt, .CheckId = 0};
  std::optional<Error> refused;
  if (!opened.AtPath) {
    refused = opened.AtPath.error();
  } else if (auto why = sftp::unexpectedAtPath(*opened.AtPath, true)) {
    refused = sftp::changedError(true, *why);
  } else {
    for (const Result<sftp::Attributes>& after : opened.After) {
      if ((refused = sftp::checkAfterOpen(after, *opened.AtPath))) break;
    }
  }
  if (refused) {
    client.closeHandleUnanswered(*opened.Handle);
    return {.Handle = fail(std::move(*refused)), .AtPath = std::nullopt, .CheckId = 0};
  }
  auto asked = client.askFstat(*opened.Handle);
  if (!asked) {
    client.closeHandleUnanswered(*opened.Handle);
    return {.Handle = fail(asked.error()), .AtPath = std::nullopt, .CheckId = 0};
  }
  return {.Handle = std::move(opened.Handle), .AtPath = std::move(*opened.AtPath), .CheckId = *asked};
}

}  // namespace

namespace {

// readDirectoryPages, and whether what was read is void: a malformed reply, or a "." entry that
// disagrees with the folder (then no more pages go to sink once it is known).
DirectoryListing listPages(sftp::Client& client, std::string_view path, std::size_t maxEntries,
                           std::size_t maxNameBytes, bool checked, const EntryPages& sink, bool& voided) {
  DirectoryListing listing;
  std::size_t nameBytes = 0;
  std::size_t count = 0;
  bool stopped = false;  // the sink wants no more
  OpenedFolder folder = openFolder(client, path, checked);
  auto& handle = folder.Handle;
  if (!handle) {
    listing.Err = handle.error();
    return listing;
  }
  // Two pages at first (most directories fit in one, and the second request brings the end),
  // then kReadDirBatch pages asked for in one write: a listing of 1,000 entries from a server
  // that sends 100 names a page waits for the server 4 times instead of 11. Answers to requests
  // past the end are received and dropped.
  bool ended = false;
  const std::optional<sftp::Attributes> atPath = folder.AtPath;  // what the "." entry must agree with
  for (std::size_t batch = kFirstReadDirs; !ended; batch = kReadDirBatch) {
    std::vector<sftp::ReadDirReply> pages = client.readDirs(*handle, batch);
    if (folder.AtPath) {
      // The FSTAT went out before these READDIRs, so its answer has come: no name is used unchecked.
      const std::optional<Error> changed = sftp::checkOpened(client.fstatAnswer(folder.CheckId), *folder.AtPath, true);
      folder.AtPath.reset();
      if (changed) {
        listing.Err = changed;
        break;
      }
    }
    for (sftp::ReadDirReply& page : pages) {
      if (ended) continue;
      if (page.Ended) {
        if (page.Malformed) voided = true;
        if (page.Err && page.Err->Kind != ErrorKind::Eof) listing.Err = std::move(page.Err);
        ended = true;
        continue;
      }
      for (auto& name : page.Names) {
        if (name.Filename == "." && atPath) {
          if (auto changed = sftp::checkDotEntry(name.Attrs, *atPath)) {
            voided = true;
            listing.Err = std::move(changed);
            ended = true;
            break;
          }
        }
        if (name.Filename == "." || name.Filename == "..") continue;
        if (count == maxEntries) {
          listing.TooMany = true;
          listing.Err = Error("directory has more than " + std::to_string(maxEntries) + " entries");
          ended = true;  // the answers to the pages asked for are still taken in, and dropped
          break;
        }
        if (name.Filename.size() > maxNameBytes - nameBytes) {
          listing.TooManyBytes = true;
          listing.Err = Error("directory holds more than " + std::to_string(maxNameBytes) + " bytes of names");
          ended = true;
          break;
        }
        nameBytes += name.Filename.size();
        ++count;
        listing.Entries.push_back(listedEntry(std::move(name)));
      }
      // A page at a time, unless the listing is void (a "." that disagrees).
      if (!listing.Entries.empty() && !voided && !stopped) {
        stopped = !sink(std::move(listing.Entries));
      }
      listing.Entries.clear();
      if (stopped) ended = true;
    }
  }
  // Nothing in the listing depends on how the close goes, so it is not waited for.
  client.closeHandleUnanswered(*handle);
  return listing;
}

}  // namespace

DirectoryListing readDirectoryPages(sftp::Client& client, std::string_view path, std::size_t maxEntries,
                                    std::size_t maxNameBytes, bool checked, const EntryPages& sink) {
  bool voided = false;
  return listPages(client, path, maxEntries, maxNameBytes, checked, sink, voided);
}

DirectoryListing readDirectory(sftp::Client& client, std::string_view path, std::size_t maxEntries,
                               std::size_t maxNameBytes, bool checked) {
  std::vector<Entry> entries;
  bool voided = false;
  DirectoryListing listing =
      listPages(client, path, maxEntries, maxNameBytes, checked, [&entries](std::vector<Entry>&& page) {
        if (entries.empty()) {
          entries = std::move(page);
        } else {
          std::move(page.begin(), page.end(), std::back_inserter(entries));
        }
        return true;
      }, voided);
  if (!voided) listing.Entries = std::move(entries);
  return listing;
}

Result<Entry> statPath(sftp::Client& client, std::string_view path) {
  auto attrs = client.stat(path);
  if (!attrs) return fail(attrs.error());
  return entryOf(remotepath::lastElement(path), *attrs);
}

Result<OpenFile> openForReading(sftp::Client& client, std::string_view path, bool checked) {
  auto handle = checked ? client.openBetweenRealPaths(path) : client.open(path);
  if (!handle) return fail(handle.error());
  return OpenFile{.Handle = std::move(*handle), .Path = std::string(path), .Offset = 0, .Open = true};
}

Transfer readFile(sftp::Client& client, OpenFile& file, std::span<std::byte> buffer) {
  if (!file.Open) return {0, alreadyClosed()};
  sftp::ReadResult r = client.read(file.Handle, static_cast<std::uint64_t>(file.Offset), buffer);
  auto count = static_cast<std::int64_t>(r.Count);
  file.Offset += count;
  return {count, std::move(r.Err)};
}

Transfer copyFile(sftp::Client& client, OpenFile& file, const sftp::Output& output) {
  if (!file.Open) return {0, alreadyClosed()};
  // Stat afresh: the file may have grown or shrunk since it was listed. Only a regular file's
  // size is worth reading ahead for.
  auto attrs = client.stat(file.Path);
  if (!attrs) return {0, attrs.error()};
  const bool sized = attrs->has(sftp::SSH_FILEXFER_ATTR_SIZE) && attrs->isRegular();
  const std::size_t window = sized ? copyWindow(attrs->Size) : 1;
  const std::size_t longWindow = sized ? copyWindow(attrs->Size, kLongLinkWindow) : 1;
  sftp::CopyResult r = client.copy(file.Handle, static_cast<std::uint64_t>(file.Offset), sftp::kToEnd, window,
                                   longWindow, output);
  auto count = static_cast<std::int64_t>(r.Count);
  file.Offset += count;
  return {count, std::move(r.Err)};
}

Transfer copyRange(sftp::Client& client, const OpenFile& file, std::int64_t offset, std::int64_t length,
                   const sftp::Output& output) {
  if (!file.Open) return {0, alreadyClosed()};
  const auto want = static_cast<std::uint64_t>(length);
  sftp::CopyResult r = client.copy(file.Handle, static_cast<std::uint64_t>(offset), want, copyWindow(want),
                                   copyWindow(want, kLongLinkWindow), output);
  return {static_cast<std::int64_t>(r.Count), std::move(r.Err)};
}

Result<void> closeFile(sftp::Client& client, OpenFile& file) {
  if (!file.Open) return fail(alreadyClosed());
  file.Open = false;
  std::string handle = std::exchange(file.Handle, {});
  return client.closeHandle(handle);
}

}  // namespace remote
