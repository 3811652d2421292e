#include "remote/file_reader.h"

#include <utility>

#include "remote/session.h"

namespace remote {

FileReader::FileReader(SftpSession& session, std::size_t count, FileAt fileAt)
    : session_(&session), files_(std::make_unique<sftp::FileSequence>(*session.client_, count, std::move(fileAt))) {
  ++session_->openFiles_;
}

FileReader::FileReader(FileReader&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), files_(std::move(other.files_)) {}

FileReader::~FileReader() {
  if (session_ == nullptr) return;
  if (!files_->finished()) session_->spoiled_ = true;
  files_.reset();  // closes what is still open before the session counts it closed
  --session_->openFiles_;
}

std::optional<OpenedFile> FileReader::next() {
  auto opened = files_->next();
  if (opened) session_->note(opened->Err);
  return opened;
}

Transfer FileReader::copy(const sftp::Output& output) {
  sftp::CopyResult r = files_->copy(output);
  session_->note(r.Err);
  return {static_cast<std::int64_t>(r.Count), std::move(r.Err)};
}

}  // namespace remote
