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

namespace sftp {

// Where read data goes, in file order. The span is valid during the call only.
using Output = std::function<Result<void>(std::span<const std::byte>)>;

// Bytes handed to the output, and the failure that ended the read, if any.
struct CopyResult {
  std::uint64_t Count = 0;
  std::optional<Error> Err;
};

// A length that runs until the server reports the end of the file.
inline constexpr std::uint64_t kToEnd = UINT64_MAX;

// The most READs a copy keeps outstanding: 64 (2 MiB in flight), and 256 (8 MiB) over a long
// round trip, where what is in flight bounds the throughput.
inline constexpr std::uint64_t kWindow = 64;
inline constexpr std::uint64_t kLongLinkWindow = 256;

// READs outstanding for a copy of size bytes: W = min(size / 32768 + 1, limit) and one more, or
// one at a time for what fits in a single READ.
std::size_t copyWindow(std::uint64_t size, std::uint64_t limit = kWindow);

// A reply from its type byte on. Payload points into the packet reader's buffer, valid until
// the next receive, or into Owned when the reply was set aside.
struct Reply {
  std::uint8_t Type = 0;
  std::span<const std::byte> Payload;  // after the type byte, id included
  std::vector<std::byte> Owned;

  // Why this reply is not the result that was asked for: a STATUS's error, or a wrong type.
  // SSH_FX_OK carries no result, so it counts as a reply of the wrong type.
  [[nodiscard]] Error failure() const;
};

// What a read pipeline needs of the client that owns the stream.
class Requester {
 public:
  virtual std::uint32_t nextId() = 0;
  // Writes several requests in one piece and records each id as outstanding.
  virtual Result<void> send(std::span<const std::uint32_t> ids, std::span<const std::byte> packets) = 0;
  // Waits for the reply to an outstanding request.
  virtual Result<Reply> await(std::uint32_t id) = 0;
  // About this many bytes of replies are on their way from now on: the stream may read ahead
  // that far. 0: back to the usual.
  virtual void expectInFlight(std::size_t bytes) = 0;

 protected:
  ~Requester() = default;
};

// A further range a read goes on with once its own is asked for in full.
struct Span {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
};
// The next range to read after the ones asked for so far, or none for now. Must not wait for the
// read's own output.
using NextRange = std::function<std::optional<Span>()>;

// Which bytes of an open file to read, and how.
struct ReadRange {
  std::string_view Handle;
  std::uint64_t Offset = 0;
  std::uint64_t Length = kToEnd;
  std::size_t Window = 1;  // READs outstanding at most, to begin with
  // The window grows by one READ per reply up to this (when larger than Window): for a long
  // round trip, where what is in flight bounds the throughput.
  std::size_t MaxWindow = 0;
  // A short DATA reply ends the read with "EOF" instead of asking for the rest of its piece.
  bool ShortReplyEnds = false;
  // Asked whenever the range (and every range it gave before) is asked for in full: the READs of
  // the range it gives go out in the same window, so that one read runs on over ranges with no
  // round trip between them. Their data reaches output in the order asked.
  const NextRange* More = nullptr;
};

// Reads a range in pieces of up to 32768 bytes at fixed offsets, requested in order while fewer
// than the window are outstanding (a window that may grow to MaxWindow as replies come in), and hands their data to output strictly in offset order, one
// call per DATA reply. A short reply is written as it is and, unless it ends the read, a READ for
// the rest of its piece goes out at once and is answered before any later piece is written: the
// output never skips or repeats a byte, whatever size of reply the server chooses (but for
// several empty replies in a row: "the server sent no data"). The first
// STATUS, failure or refused output ends it; replies still outstanding are then received and
// dropped. The end of the file is an "EOF" error.
class ReadPipeline {
 public:
  static CopyResult run(Requester& requester, const ReadRange& range, const Output& output);

 private:
  struct Piece {
    std::uint32_t Id = 0;
    std::uint64_t Offset = 0;
    std::uint32_t Length = 0;
    std::optional<Error> SendError;  // set when the READ could not be sent
  };

  ReadPipeline(Requester& requester, const ReadRange& range, const Output& output);

  CopyResult run();
  // Sends new READs in one write until the window is full or the range is asked for.
  void refill();
  // Asks for the rest of a piece that came back short, ahead of every later piece.
  void askForRest(std::uint64_t at, std::uint32_t size);
  // Waits for a piece's reply and writes its data; the error that ends the read, if any.
  std::optional<Error> take(const Piece& piece);
  // One more READ in the window, up to its limit; the stream is told how much is in flight.
  void grow();
  [[nodiscard]] bool ended() const { return result_.Err.has_value(); }

  Requester& requester_;
  const Output& output_;
  std::string_view handle_;
  std::size_t window_;
  std::size_t initialWindow_;
  std::size_t maxWindow_;
  std::size_t batch_;
  bool shortReplyEnds_;
  std::uint64_t next_;  // offset of the next new piece
  std::uint64_t stop_;  // end of the range
  const NextRange* more_;
  std::deque<Piece> inFlight_;
  std::vector<std::byte> packets_;  // the batch being sent, kept to reuse its memory
  std::vector<std::uint32_t> ids_;
  bool issuing_ = true;  // cleared when a send fails: nothing new goes out after it
  int emptyInARow_ = 0;  // DATA replies in a row that carried no byte
  CopyResult result_;
};

}  // namespace sftp
