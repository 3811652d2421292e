#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "remote/operations.h"
#include "remote/session.h"
#include "sftp/client.h"

namespace remote {

// A remote file open for reading, with its offset. It holds its session until closed, and
// closes itself when it goes out of scope, so it must not outlive the session that opened it.
class RemoteFile {
 public:
  // The file's handle, read through the client that hold lends.
  RemoteFile(SessionHold hold, OpenFile file);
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
  // CLOSE of the handle, and the session's hold ends; later calls fail with "file already closed".
  Result<void> close();

 private:
  SessionHold hold_;  // ended once closed
  OpenFile file_;
};

}  // namespace remote
