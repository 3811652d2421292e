#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "remote/operations.h"
#include "remote/session.h"
#include "sftp/folder_lister.h"

namespace remote {

// Folders of one session listed several at once (see sftp::FolderLister). While it lives it
// holds the session, which serves nothing else; one that did not hand out every folder, or whose
// connection failed, is not handed to another request.
class FolderReader {
 public:
  // One folder's listing, with the tag it was added with.
  struct Listed {
    std::size_t Tag = 0;
    DirectoryListing Listing;
  };

  // At most maxEntries entries and maxNameBytes bytes of names in all, listed through the client
  // that hold lends; checked for a confined session (see sftp::FolderLister).
  FolderReader(SessionHold hold, std::size_t maxEntries, std::size_t maxNameBytes = SIZE_MAX, bool checked = false);
  FolderReader(FolderReader&& other) noexcept = default;
  FolderReader& operator=(FolderReader&&) = delete;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  // Queues a folder (a server path).
  void add(std::string path, std::size_t tag);
  // The next folder whose listing is complete, in the order they complete; none when every folder
  // added so far has been handed out. Past the limits the listing has TooMany or TooManyBytes.
  std::optional<Listed> next();

 private:
  SessionHold hold_;  // declared first: it outlives the lister
  std::unique_ptr<sftp::FolderLister> folders_;
};

}  // namespace remote
