#include "remote/file_reader.h"

#include <utility>

namespace remote {

FileReader::FileReader(SessionHold hold, std::size_t count, FileAt fileAt, bool checked)
    : hold_(std::move(hold)),
      files_(std::make_unique<sftp::FileSequence>(hold_.client(), count, std::move(fileAt),
                                                  sftp::FileSequence::Limits{}, checked)) {}

FileReader::~FileReader() {
  if (!hold_) return;
  const bool finished = files_->finished();
  files_.reset();  // closes what is still open before the hold ends
  hold_.end(finished);
}

std::optional<OpenedFile> FileReader::next() {
  auto opened = files_->next();
  if (opened) hold_.note(opened->Err);
  return opened;
}

Transfer FileReader::copy(const sftp::Output& output) {
  sftp::CopyResult r = files_->copy(output);
  hold_.note(r.Err);
  return {static_cast<std::int64_t>(r.Count), std::move(r.Err)};
}

}  // namespace remote
