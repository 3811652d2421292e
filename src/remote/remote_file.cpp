#include "remote/remote_file.h"

#include <utility>

#include "sftp/same_file.h"

namespace remote {

namespace {
Error alreadyClosed() { return Error("file already closed"); }
}  // namespace

RemoteFile::RemoteFile(SessionHold hold, OpenFile file, std::optional<sftp::Attributes> atPath)
    : hold_(std::move(hold)), file_(std::move(file)), atPath_(std::move(atPath)) {}

bool RemoteFile::askCheck(std::optional<Error>& err) {
  if (!atPath_ || checkId_) return true;
  auto asked = hold_.client().askFstat(file_.Handle);
  if (!asked) {
    err = asked.error();
    return false;
  }
  checkId_ = *asked;
  return true;
}

std::optional<Error> RemoteFile::takeCheck() {
  if (!checkId_) return std::nullopt;
  std::optional<Error> err = sftp::checkOpened(hold_.client().fstatAnswer(*checkId_), *atPath_, false);
  checkId_.reset();
  atPath_.reset();
  if (err && err->Kind == ErrorKind::Changed) changed_ = err;
  return err;
}

Transfer RemoteFile::read(std::span<std::byte> buffer) {
  if (!hold_) return {0, alreadyClosed()};
  if (changed_) return {0, changed_};
  std::optional<Error> unsent;
  if (!askCheck(unsent)) return {0, unsent};
  Transfer t = readFile(hold_.client(), file_, buffer);
  if (auto err = takeCheck()) t = {0, std::move(err)};  // what was read stays here
  hold_.note(t.Err);
  return t;
}

Transfer RemoteFile::copy(const sftp::Output& output) {
  return checkedCopy([&](const sftp::Output& out) { return copyFile(hold_.client(), file_, out); }, output);
}

Transfer RemoteFile::copyRange(std::int64_t offset, std::int64_t length, const sftp::Output& output) {
  return checkedCopy(
      [&](const sftp::Output& out) { return remote::copyRange(hold_.client(), file_, offset, length, out); }, output);
}

template <class Copy>
Transfer RemoteFile::checkedCopy(Copy copy, const sftp::Output& output) {
  if (!hold_) return {0, alreadyClosed()};
  if (changed_) return {0, changed_};
  std::optional<Error> unsent;
  if (!askCheck(unsent)) return {0, unsent};
  // The check's answer came before the first DATA: it is taken before the first bytes go out.
  const sftp::Output checked = [&](std::span<const std::byte> data) -> Result<void> {
    if (auto err = takeCheck()) return fail(std::move(*err));
    return output(data);
  };
  Transfer t = copy(checkId_ ? checked : output);
  if (auto err = takeCheck()) t = {0, std::move(err)};
  // Whatever else ended the copy early, the session is not handed on; a check that failed
  // stopped it at its first bytes, whose READs the copy took in and dropped.
  if (t.Err && t.Err->Kind != ErrorKind::Changed) hold_.spoil();
  return t;
}

Transfer RemoteFile::copyInStreams(StreamedRead read, const NextSession& extra, const sftp::Output& output) {
  if (!hold_) return {0, alreadyClosed()};
  if (changed_) return {0, changed_};
  // Every stream checks its handle as the check still to be made would have.
  if (atPath_ && !checkId_) read.AtPath = std::exchange(atPath_, std::nullopt);
  if (checkId_) {
    if (auto err = takeCheck()) return {0, std::move(err)};
  }
  read.First = OpenStream{.Client = &hold_.client(), .Handle = file_.Handle};
  StreamedTransfer t = readInStreams(read, extra, output);
  if (t.FirstSpoiled || (t.Err && t.Err->Kind != ErrorKind::Changed)) hold_.spoil();
  return {static_cast<std::int64_t>(t.Count), std::move(t.Err)};
}

Result<void> RemoteFile::close() {
  if (!hold_) return fail(alreadyClosed());
  auto closed = closeFile(hold_.client(), file_);
  if (!closed) hold_.note(closed.error());
  hold_.end(true);
  return closed;
}

}  // namespace remote
