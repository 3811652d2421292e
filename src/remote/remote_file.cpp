#include "remote/remote_file.h"

#include <utility>

namespace remote {

namespace {
Error alreadyClosed() { return Error("file already closed"); }
}  // namespace

RemoteFile::RemoteFile(SessionHold hold, OpenFile file) : hold_(std::move(hold)), file_(std::move(file)) {}

Transfer RemoteFile::read(std::span<std::byte> buffer) {
  if (!hold_) return {0, alreadyClosed()};
  Transfer t = readFile(hold_.client(), file_, buffer);
  hold_.note(t.Err);
  return t;
}

Transfer RemoteFile::copy(const sftp::Output& output) {
  if (!hold_) return {0, alreadyClosed()};
  Transfer t = copyFile(hold_.client(), file_, output);
  // Whatever ended the copy early, the session is not handed on.
  if (t.Err) hold_.spoil();
  return t;
}

Transfer RemoteFile::copyRange(std::int64_t offset, std::int64_t length, const sftp::Output& output) {
  if (!hold_) return {0, alreadyClosed()};
  Transfer t = remote::copyRange(hold_.client(), file_, offset, length, output);
  if (t.Err) hold_.spoil();
  return t;
}

Result<void> RemoteFile::close() {
  if (!hold_) return fail(alreadyClosed());
  auto closed = closeFile(hold_.client(), file_);
  if (!closed) hold_.note(closed.error());
  hold_.end(true);
  return closed;
}

}  // namespace remote
