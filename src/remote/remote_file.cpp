#include "remote/remote_file.h"

#include <utility>

#include "remote/session.h"

namespace remote {

RemoteFile::RemoteFile(SftpSession& session, OpenFile file) : session_(&session), file_(std::move(file)) {
  ++session_->openFiles_;
}

RemoteFile::RemoteFile(RemoteFile&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), file_(std::exchange(other.file_, {})) {}

Transfer RemoteFile::read(std::span<std::byte> buffer) {
  if (session_ == nullptr) return {0, Error("file already closed")};
  Transfer t = readFile(*session_->client_, file_, buffer);
  session_->note(t.Err);
  return t;
}

Transfer RemoteFile::copy(const sftp::Output& output) {
  if (session_ == nullptr) return {0, Error("file already closed")};
  Transfer t = copyFile(*session_->client_, file_, output);
  // Whatever ended the copy early, the session is not handed on.
  if (t.Err) session_->spoiled_ = true;
  return t;
}

Transfer RemoteFile::copyRange(std::int64_t offset, std::int64_t length, const sftp::Output& output) {
  if (session_ == nullptr) return {0, Error("file already closed")};
  Transfer t = remote::copyRange(*session_->client_, file_, offset, length, output);
  if (t.Err) session_->spoiled_ = true;
  return t;
}

Result<void> RemoteFile::close() {
  if (session_ == nullptr) return fail("file already closed");
  const bool wasOpen = file_.Open;
  auto closed = closeFile(*session_->client_, file_);
  if (wasOpen) {
    --session_->openFiles_;
    if (!closed) session_->note(closed.error());
  }
  return closed;
}

}  // namespace remote
