#include "remote/folder_reader.h"

#include <utility>

#include "remote/session.h"

namespace remote {

FolderReader::FolderReader(SftpSession& session, std::size_t maxEntries)
    : session_(&session), folders_(std::make_unique<sftp::FolderLister>(*session.client_, maxEntries)) {
  ++session_->openFiles_;
}

FolderReader::FolderReader(FolderReader&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), folders_(std::move(other.folders_)) {}

FolderReader::~FolderReader() {
  if (session_ == nullptr) return;
  if (!folders_->finished()) session_->spoiled_ = true;
  folders_.reset();  // closes what is still open before the session counts it closed
  --session_->openFiles_;
}

void FolderReader::add(std::string path, std::size_t tag) { folders_->add(std::move(path), tag); }

std::optional<FolderReader::Listed> FolderReader::next() {
  auto listed = folders_->next();
  if (!listed) return std::nullopt;
  Listed out;
  out.Tag = listed->Tag;
  out.Listing.TooMany = listed->TooMany;
  out.Listing.Err = std::move(listed->Err);
  out.Listing.Entries.reserve(listed->Names.size());
  for (sftp::NameEntry& name : listed->Names) out.Listing.Entries.push_back(listedEntry(std::move(name)));
  session_->note(out.Listing.Err);
  return out;
}

}  // namespace remote
