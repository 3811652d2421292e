#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "remote/operations.h"
#include "remote/session.h"
#include "sftp/file_sequence.h"

namespace remote {

// A file to read: the server's path and the bytes to read from it.
using SequenceFile = sftp::SequenceFile;
// Names the i-th file to read.
using FileAt = sftp::FileSequence::FileAt;
// The next file: its index, or why it cannot be read.
using OpenedFile = sftp::FileSequence::Opened;

// Files of one session read one after another, the next ones opened and asked for ahead (see
// sftp::FileSequence). While it lives it holds the session, which serves nothing else; one that
// did not read every file, or whose connection failed, is not handed to another request.
class FileReader {
 public:
  // count files, the i-th named by fileAt(i), read through the client that hold lends; checked
  // for a confined session (see sftp::FileSequence).
  FileReader(SessionHold hold, std::size_t count, FileAt fileAt, bool checked = false);
  FileReader(FileReader&& other) noexcept = default;
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Opens the next file and waits for its first bytes; see sftp::FileSequence::next.
  std::optional<OpenedFile> next();
  // Hands the opened file to output, exactly its size; see sftp::FileSequence::copy.
  Transfer copy(const sftp::Output& output);

 private:
  SessionHold hold_;  // declared first: it outlives the sequence
  std::unique_ptr<sftp::FileSequence> files_;
};

}  // namespace remote
