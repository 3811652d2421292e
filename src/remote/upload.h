#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/session.h"
#include "sftp/write_pipeline.h"

// An upload lands in a temporary file beside its target and takes the target's place only once
// it is whole, so that a reader never sees a file half written and a failed upload leaves the
// target as it was.
namespace remote {

// Every temporary file of an upload is named kUploadPrefix + its id + '-' + the target's name,
// so that an operator can find abandoned ones (and a listing can tell them).
inline constexpr std::string_view kUploadPrefix = ".vantorel-upload-";
// An upload id: this many lower-case hex digits.
inline constexpr std::size_t kUploadIdDigits = 16;
// The longest name most file systems take.
inline constexpr std::size_t kMaxNameBytes = 255;

// A fresh upload id from the system's random source: kUploadIdDigits lower-case hex digits.
std::string newUploadId();
// id is an upload id (kUploadIdDigits lower-case hex digits).
bool isUploadId(std::string_view id);
// The temporary file's name of upload id for a target named name: kUploadPrefix, id, '-', then
// name cut (never inside a UTF-8 sequence) so that the whole stays within kMaxNameBytes.
std::string temporaryName(std::string_view id, std::string_view name);

// What an upload may find at its target when it takes its place.
enum class Placement {
  Replace,       // a file or link there is replaced
  MustNotExist,  // nothing may be there (If-None-Match: *): the target is never replaced
};

// One upload's temporary file, open for writing through its session's client. It holds the
// session (see SftpSession::Hold) until it is finished, kept or discarded, and must not outlive
// it. Unless finished or kept, the temporary file is closed and removed when the upload goes.
class Upload {
 public:
  // Creates the temporary file of a fresh id in target.Folder with CREAT|EXCL|WRITE, so that
  // nothing there (a link least of all) is ever opened. A file being replaced lends the new one
  // its permission bits; else the server's defaults apply. Errors: the server's, wrapped.
  static Result<Upload> create(SftpSession& session, const WriteTarget& target);
  // Opens the temporary file of upload id (isUploadId) for target again to write on at its end
  // (WRITE alone: nothing is cut, nothing created): its LSTAT must show a regular file, and the
  // handle's FSTAT must agree with it; size() is what the FSTAT says. Errors: "file does not
  // exist" (a Status error with SSH_FX_NO_SUCH_FILE) when it is gone; ErrorKind::Changed when a
  // link or anything but a file stands there.
  static Result<Upload> reopen(SftpSession& session, const WriteTarget& target, std::string_view id);

  Upload(Upload&& other) noexcept;
  Upload& operator=(Upload&&) = delete;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  [[nodiscard]] const std::string& id() const { return id_; }
  // The server's path of the temporary file.
  [[nodiscard]] const std::string& temporaryPath() const { return temporaryPath_; }
  // Bytes in the temporary file, contiguous from its start: where the next append writes.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Writes what input gives at size() (pipelined, see sftp::Client::writeFrom) until it gives 0;
  // size() grows by the bytes the server confirmed, also when the write fails part-way. An
  // input failure ends it like a server's (the result carries the input's error).
  sftp::WriteResult append(const sftp::Input& input);

  // Puts the file in the target's place: fsync when the server offers it, CLOSE, then
  //  - Replace: posix-rename when offered (atomic); else RENAME, and when that fails because
  //    something is there, REMOVE of it and RENAME again. In that gap the target is missing, and
  //    should the second RENAME fail it stays missing (the upload is then removed too).
  //  - MustNotExist: RENAME, which does not replace on OpenSSH (nor on any server that keeps
  //    version 3's rule); a target there then fails with a Status error of
  //    SSH_FX_FILE_ALREADY_EXISTS, whatever status the server gave.
  // A folder at the target is never replaced (SSH_FX_FILE_ALREADY_EXISTS). On any failure the
  // temporary file is closed and removed. The session's hold ends either way. Done: the file's
  // entry as it landed (from the handle's FSTAT right before its CLOSE, named by the target's
  // name), whose size and time are what a download's validators come from.
  Result<Entry> finish(Placement placement);
  // CLOSE, keeping the temporary file for a later reopen (an upload continued in later
  // requests); the session's hold ends. fsync first when offered, so that what size() counts
  // survives the server's crash.
  Result<void> keep();
  // CLOSE and REMOVE of the temporary file, errors ignored; the session's hold ends. Later calls
  // do nothing.
  void discard();

 private:
  Upload(SessionHold hold, std::string handle, std::string id, std::string temporaryPath, std::string targetPath,
         std::string name, std::string shown, std::uint64_t size);
  // fsync when offered, FSTAT and CLOSE, sent in one write: the file's attributes as it was
  // closed, or the first failure.
  Result<sftp::Attributes> flushAndClose();

  SessionHold hold_;  // ended once finished, kept or discarded
  std::string handle_;  // empty once closed
  std::string id_;
  std::string temporaryPath_;
  std::string targetPath_;
  std::string name_;   // the target's name
  std::string shown_;  // the target's path as the client is shown it
  std::uint64_t size_ = 0;
};

// Removes the temporary file of upload id (isUploadId) for target: an upload given up or
// expired. Only a regular file is removed (LSTAT first). Errors: the server's; "file does not
// exist" when it is already gone.
Result<void> removeUpload(SftpSession& session, const WriteTarget& target, std::string_view id);

// The size of upload id's temporary file for target (LSTAT; it must be a regular file), for an
// upload asked how far it has come. Errors: as removeUpload's.
Result<std::uint64_t> uploadedSize(SftpSession& session, const WriteTarget& target, std::string_view id);

}  // namespace remote
