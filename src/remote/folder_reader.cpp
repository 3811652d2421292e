#include "remote/folder_reader.h"

#include <utility>

namespace remote {

namespace {
// Folders whose listings are in flight at once.
constexpr std::size_t kConcurrentFolders = 16;
}  // namespace

FolderReader::FolderReader(SessionHold hold, std::size_t maxEntries, std::size_t maxNameBytes, bool checked)
    : hold_(std::move(hold)),
      folders_(std::make_unique<sftp::FolderLister>(hold_.client(), maxEntries, kConcurrentFolders, maxNameBytes,
                                                    checked)) {}

FolderReader::~FolderReader() {
  if (!hold_) return;
  const bool finished = folders_->finished();
  folders_.reset();  // closes what is still open before the hold ends
  hold_.end(finished);
}

void FolderReader::add(std::string path, std::size_t tag) { folders_->add(std::move(path), tag); }

std::optional<FolderReader::Listed> FolderReader::next() {
  auto listed = folders_->next();
  if (!listed) return std::nullopt;
  Listed out;
  out.Tag = listed->Tag;
  out.Listing.TooMany = listed->TooMany;
  out.Listing.TooManyBytes = listed->TooManyBytes;
  out.Listing.Err = std::move(listed->Err);
  out.Listing.Entries.reserve(listed->Names.size());
  for (sftp::NameEntry& name : listed->Names) out.Listing.Entries.push_back(listedEntry(std::move(name)));
  hold_.note(out.Listing.Err);
  return out;
}

}  // namespace remote
