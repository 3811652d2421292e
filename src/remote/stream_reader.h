#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/session.h"
#include "sftp/attributes.h"
#include "sftp/read_pipeline.h"

namespace sftp {
class Client;
}

namespace remote {

// Gives another session to read through, owned by the caller and kept by it until the read has
// returned; null: none (a refused dial, the pool's limit). Called from the streams' threads, one
// call at a time.
using NextSession = std::function<SftpSession*()>;

// The largest share a free stream takes next, and the most bytes handed out and not yet written
// (held in memory for one download): what the read holds at most, whatever the streams do.
inline constexpr std::uint64_t kStreamPieceBytes = 1ULL << 20;
inline constexpr std::uint64_t kStreamReorderBytes = 16ULL << 20;
// A share is not made smaller than this so that each stream gets several (a READ window's worth
// at least), and a share still to come is split in two for a free stream from twice this on.
inline constexpr std::uint64_t kStreamMinPieceBytes = 256ULL << 10;
// Times one piece is tried, each on a session of its own, before the read fails.
inline constexpr int kPieceAttempts = 3;

// A file the caller has open already, read by the first stream: the read then costs no OPEN. The
// client is the caller's and is used by that stream's thread alone until the read returns.
struct OpenStream {
  sftp::Client* Client = nullptr;
  std::string_view Handle;
};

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
  std::uint64_t PieceBytes = kStreamPieceBytes;  // the largest share
  std::uint64_t ReorderBytes = kStreamReorderBytes;
  std::uint64_t MinSplitBytes = 2 * kStreamMinPieceBytes;  // a share's rest split from this on
  std::optional<OpenStream> First = std::nullopt;
  // Streams join one at a time as StreamGrowth decides, judged over this window; none: all start
  // at once.
  std::optional<std::chrono::steady_clock::duration> Growth = std::nullopt;
};

struct StreamedTransfer {
  std::uint64_t Count = 0;  // bytes handed to the output
  std::optional<Error> Err;
  std::size_t StreamsUsed = 0;      // sessions whose file showed the version and sent bytes
  std::uint64_t MostHeldBytes = 0;  // the most bytes handed out and not yet written
  std::uint64_t Splits = 0;         // shares whose rest was split off for a free stream
  bool FirstSpoiled = false;        // First's client failed or was left part-way: not to be reused
};

// Reads the range in pieces handed out in offset order to whichever stream is free, each stream
// on a thread of its own with a session from sessions (or First) and the usual read pipeline, and
// writes the bytes to output strictly in order on the caller's thread, as they come. A stream
// with nothing left to take splits off the second half of what another has still to read. A
// stream that fails gives its piece back from the byte it reached, and goes on with another
// session; a stream whose FSTAT shows another size or mtime, or whose file ends early, ends the
// read with ErrorKind::Changed. Every thread is joined before it returns. The sessions' holds end
// unfinished on any failure, so a broken session is not handed on.
StreamedTransfer readInStreams(const StreamedRead& read, const NextSession& sessions, const sftp::Output& output);

}  // namespace remote
