#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sftp/read_pipeline.h"

namespace sftp {

// Where written data comes from: fills as much of the span as it has (it may wait for more),
// returns how many bytes it put there, 0 at the end of the data.
using Input = std::function<Result<std::size_t>(std::span<std::byte>)>;

// Count: bytes the server confirmed, contiguous from the start offset; Err: what ended the write
// before the input's end (a STATUS, the input's own failure, the connection), if anything did.
struct WriteResult {
  std::uint64_t Count = 0;
  std::optional<Error> Err;
};

// The data one WRITE carries: without the server's limits, and the most we send even when the
// server allows more.
inline constexpr std::size_t kDefaultWriteLength = 32768;
inline constexpr std::size_t kMaxWriteLength = 256 * 1024;
// WRITEs outstanding at most, and the bytes they may carry together.
inline constexpr std::size_t kWritesOutstanding = 64;
inline constexpr std::size_t kMaxWriteBytesInFlight = 16 * 1024 * 1024;
// Over a long round trip, WRITEs may exceed kWritesOutstanding until this much is in flight.
inline constexpr std::size_t kLongLinkWriteBytesInFlight = 8 * 1024 * 1024;

// Where and how to write.
struct WriteRange {
  std::string_view Handle;
  std::uint64_t Offset = 0;
  std::size_t Chunk = kDefaultWriteLength;  // data per WRITE (the last may carry less)
  std::size_t MaxOutstanding = kWritesOutstanding;
  std::size_t MaxInFlight = kMaxWriteBytesInFlight;
};

// Writes what the input yields from the range's offset on, in WRITEs of Chunk bytes at
// increasing offsets, keeping up to MaxOutstanding of them (and at most MaxInFlight bytes) out
// at once; the input is read for the next WRITE while earlier ones are out, and the replies are
// taken oldest first. The first failed STATUS, input failure or broken stream ends it: nothing
// more is sent, and the replies still outstanding are received and dropped, so the stream is in
// step for the next request. Holds one WRITE's packet at a time.
class WritePipeline {
 public:
  static WriteResult run(Requester& requester, const WriteRange& range, const Input& input);

 private:
  struct Piece {
    std::uint32_t Id = 0;
    std::size_t Length = 0;
  };

  WritePipeline(Requester& requester, const WriteRange& range, const Input& input);

  WriteResult run();
  // Reads the next chunk from the input and sends it as one WRITE; false when nothing went out.
  bool sendNext();
  // Waits for the oldest WRITE's answer and counts it, unless an earlier one failed.
  void takeOldest();
  [[nodiscard]] bool ended() const { return result_.Err.has_value(); }

  Requester& requester_;
  const Input& input_;
  std::string_view handle_;
  std::uint64_t next_;  // offset of the next WRITE
  std::size_t chunk_;
  std::size_t maxOutstanding_;
  std::size_t maxInFlight_;
  std::size_t inFlightBytes_ = 0;
  std::deque<Piece> inFlight_;
  std::vector<std::byte> packet_;  // the WRITE being filled, kept to reuse its memory
  bool inputEnded_ = false;
  bool failed_ = false;  // a WRITE failed: nothing after it counts
  WriteResult result_;
};

}  // namespace sftp
