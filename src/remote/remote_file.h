#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "remote/operations.h"
#include "sftp/client.h"

namespace remote {

class SftpSession;

// A remote file open for reading, with its offset. Closes itself when it goes out of scope, so
// it must not outlive the session that opened it.
class RemoteFile {
 public:
  RemoteFile(RemoteFile&& other) noexcept;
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
  // CLOSE of the handle; later calls fail with "file already closed".
  Result<void> close();

 private:
  friend class SftpSession;
  RemoteFile(SftpSession& session, OpenFile file);

  SftpSession* session_;  // does not own; null once moved from
  OpenFile file_;
};

}  // namespace remote
