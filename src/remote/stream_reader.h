#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "remote/session.h"
#include "sftp/attributes.h"
#include "sftp/read_pipeline.h"

namespace remote {

// Gives another session to read through, owned by the caller and kept by it until the read has
// returned; null: none (a refused dial, the pool's limit). Called from the streams' threads, one
// call at a time.
using NextSession = std::function<SftpSession*()>;

// The share a free stream takes next, and the most bytes read ahead of what the output has taken
// (held in memory for one download): kStreamReorderBytes / kStreamPieceBytes pieces at most are
// handed out and not yet written.
inline constexpr std::uint64_t kStreamPieceBytes = 4ULL << 20;
inline constexpr std::uint64_t kStreamReorderBytes = 32ULL << 20;
// Times one piece is tried, each on a session of its own, before the read fails.
inline constexpr int kPieceAttempts = 3;

// One file read over several sessions.
struct StreamedRead {
  std::string Path;         // the server's path (from resolve)
  sftp::Attributes Version;  // the first stat: every stream's FSTAT must show its size and mtime
  // Confined (see SftpSession::lookUp): the path's LSTAT, which every stream's FSTAT must agree
  // with too (see sftp/same_file.h), so that no stream reads a file put in the path's place.
  std::optional<sftp::Attributes> AtPath = std::nullopt;
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;  // bytes from Offset; the range must lie inside Version's size
  std::size_t Streams = 1;   // sessions read at once, at most
  std::uint64_t PieceBytes = kStreamPieceBytes;
  std::uint64_t ReorderBytes = kStreamReorderBytes;
};

struct StreamedTransfer {
  std::uint64_t Count = 0;  // bytes handed to the output
  std::optional<Error> Err;
  std::size_t StreamsUsed = 0;     // sessions that opened the file
  std::uint64_t MostHeldBytes = 0;  // the most bytes read ahead and waiting for the output
};

// Reads the range in pieces handed out in offset order to whichever stream is free, each stream
// on a thread of its own with a session from sessions and the usual read pipeline, and writes the
// bytes to output strictly in order on the caller's thread. A stream that fails gives its piece
// back from the byte it reached, and goes on with another session; a stream whose FSTAT shows
// another size or mtime, or whose file ends early, ends the read with ErrorKind::Changed. Every
// thread is joined before it returns. The sessions' holds end unfinished on any failure, so a
// broken session is not handed on.
StreamedTransfer readInStreams(const StreamedRead& read, const NextSession& sessions, const sftp::Output& output);

}  // namespace remote
