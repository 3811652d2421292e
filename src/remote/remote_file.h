#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "remote/operations.h"
#include "remote/session.h"
#include "remote/stream_reader.h"
#include "sftp/client.h"

namespace remote {

// A remote file open for reading, with its offset. It holds its session until closed, and
// closes itself when it goes out of scope, so it must not outlive the session that opened it.
class RemoteFile {
 public:
  // The file's handle, read through the client that hold lends. With atPath (the LSTAT of the
  // canonical path it was opened by), the handle's FSTAT goes out with the first READs and must
  // agree with it (see sftp/same_file.h) before any byte reaches the caller; else the read or copy
  // fails with ErrorKind::Changed and nothing.
  RemoteFile(SessionHold hold, OpenFile file, std::optional<sftp::Attributes> atPath = std::nullopt);
  RemoteFile(RemoteFile&& other) noexcept = default;
  RemoteFile& operator=(RemoteFile&&) = delete;
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;
  ~RemoteFile() { (void)close(); }

  // Fills buffer from the offset, which advances by the count. "EOF" when the file ended first.
  Transfer read(std::span<std::byte> buffer);
  // Copies from the offset to the end of the file into output; the end is no error. A copy that
  // ends early leaves the session unfit for reuse.
  Transfer copy(const sftp::Output& output);
  // Copies length bytes from offset into output; the offset of read and copy is left alone. Like
  // copy, a range that ends early leaves the session unfit for reuse.
  Transfer copyRange(std::int64_t offset, std::int64_t length, const sftp::Output& output);
  // Like copyRange, read over this file's session and as many more as read asks for and extra
  // gives (see readInStreams; read's range, Path and Version are the caller's to fill in).
  Transfer copyInStreams(StreamedRead read, const NextSession& extra, const sftp::Output& output);
  // The shortest round trip the file's session has seen.
  [[nodiscard]] std::chrono::steady_clock::duration roundTrip() { return hold_.client().shortestRoundTrip(); }
  // CLOSE of the handle, and the session's hold ends; later calls fail with "file already closed".
  Result<void> close();

  // The handle was found to be another file than its path showed (ErrorKind::Changed).
  [[nodiscard]] const std::optional<Error>& changed() const { return changed_; }

 private:
  // Sends the FSTAT of a check still to be made; false, with err set, when it cannot be sent.
  bool askCheck(std::optional<Error>& err);
  // Takes the answer of the FSTAT sent, if any: the error that keeps the bytes from the caller.
  std::optional<Error> takeCheck();
  // Runs copy with output, checked first when a check is still to be made.
  template <class Copy>
  Transfer checkedCopy(Copy copy, const sftp::Output& output);

  SessionHold hold_;  // ended once closed
  OpenFile file_;
  std::optional<sftp::Attributes> atPath_;  // a check still to be made
  std::optional<std::uint32_t> checkId_;    // its FSTAT, sent and not yet answered
  std::optional<Error> changed_;
};

}  // namespace remote
