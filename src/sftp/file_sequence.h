#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sftp/client.h"
#include "sftp/read_pipeline.h"

namespace sftp {

// One file of a sequence: the server's path and the bytes to read from it.
struct SequenceFile {
  std::string Path;
  std::uint64_t Size = 0;
};

// Reads files one after another, each exactly its size, in order. While one file is read, the
// files after it are opened and their first bytes asked for, so a folder of many small files
// costs about two round trips (OPENs, then READs) per Lookahead files instead of three per file:
//   - up to Lookahead files beyond the current one have their OPEN sent;
//   - READs of 32768 bytes go out for the current file, then for the files after it in order,
//     while fewer than PrefetchBytes are asked for and not yet handed out (LongLinkPrefetchBytes
//     once a request has taken kLongRoundTrip or more); each write carries a batch of them.
// Replies are set aside by the client until their file's turn, so what the sequence holds is
// bounded by that budget. A reply shorter than asked (or empty) ends the prefetching of its file:
// the rest of that file is read by the client's copy, which handles replies of any size. A file
// whose OPEN or first READ fails is reported by next() before any of its bytes is handed out.
// Every handle is closed once its file is done, without waiting for the answer.
//
// Checked (for canonical paths, as a confined session's are): each file is resolved right before
// it is opened, and its handle checked before any of its bytes is handed out (sftp/same_file.h):
// a REALPATH goes out for each file instead of its OPEN and must give the path itself; then its
// LSTAT and OPEN go out in one write between REALPATHs (kRealPathsAroundOpen) that must give the
// path itself too, and the LSTAT must show a regular file; then the handle's
// FSTAT goes out with its first READs and must agree with the LSTAT. A file that fails a check is
// reported by next() with ErrorKind::Changed. A batch of files waits for the server about three
// times instead of two (REALPATHs; LSTATs and OPENs; FSTATs and READs).
class FileSequence {
 public:
  using FileAt = std::function<SequenceFile(std::size_t)>;

  struct Limits {
    std::size_t Lookahead = 64;
    std::size_t PrefetchBytes = std::size_t{2} << 20;
    std::size_t LongLinkPrefetchBytes = std::size_t{8} << 20;
  };

  // The next file the caller takes: its index, or why it cannot be read (nothing of it was
  // handed out; the error's kind is Status or Eof unless the session itself failed).
  struct Opened {
    std::size_t Index = 0;
    std::optional<Error> Err;
  };

  // Reads count files, the i-th named by fileAt(i), asked for in order and once each.
  // Does not take ownership of the client, which must outlive the sequence.
  FileSequence(Client& client, std::size_t count, FileAt fileAt, Limits limits, bool checked = false);
  FileSequence(Client& client, std::size_t count, FileAt fileAt) : FileSequence(client, count, fileAt, Limits{}) {}
  FileSequence(const FileSequence&) = delete;
  FileSequence& operator=(const FileSequence&) = delete;
  // Closes the handles still open and drops the replies still to come, without waiting.
  ~FileSequence();

  // Opens the next file and waits for its first bytes; a file taken by next() and not copied is
  // passed over. None when every file has been taken.
  std::optional<Opened> next();

  // Hands the file next() opened to output in offset order, exactly its size: fewer bytes with
  // an "EOF" error ("the file ended after N of its S bytes") when it ended early, or with the
  // error that stopped it. Then closes it.
  CopyResult copy(const Output& output);

  // Every file was taken and no request of the sequence is outstanding but unanswered CLOSEs and
  // dropped replies: the client may serve other requests.
  [[nodiscard]] bool finished() const;

 private:
  struct Piece {
    std::uint32_t Id = 0;
    std::uint64_t Offset = 0;
    std::uint32_t Length = 0;
  };
  struct Slot {
    std::size_t Index = 0;
    SequenceFile File;
    std::uint32_t OpenId = 0;
    bool OpenPending = false;  // the OPEN is out and its answer not yet taken in
    // Checked: the REALPATH, then the LSTAT sent with the OPEN, then the handle's FSTAT.
    std::uint32_t ResolveId = 0;
    bool ResolvePending = false;
    bool Resolved = false;  // the REALPATH gave the path itself: the LSTAT and OPEN may go out
    bool OpenSent = false;
    std::uint32_t StatId = 0;
    std::vector<std::uint32_t> SampleIds;  // the REALPATHs around the LSTAT and OPEN
    std::optional<Attributes> AtPath;  // the LSTAT's, until the FSTAT is compared with it
    std::uint32_t CheckId = 0;
    bool CheckPending = false;
    std::optional<std::string> Handle;
    std::optional<Error> Err;  // the OPEN failed or could not be sent
    std::deque<Piece> Reads;   // READs sent and not yet handed out, in offset order
    std::uint64_t Asked = 0;   // bytes from offset 0 that READs have asked for
    bool Prefetching = true;   // cleared by a short reply: the rest is read by the client's copy
  };

  // Takes in the OPEN answers that have come, then sends, in one write, READs within the budget
  // (the earliest files first) and OPENs up to the lookahead. Sends only once a batch is due, or
  // when force is set.
  void advance(bool force);
  // Takes the answer of a slot's OPEN (checked: and of its LSTAT), waiting for it.
  void settleOpen(Slot& slot);
  // Checked: takes the answer of a slot's REALPATH, waiting for it.
  void settleResolve(Slot& slot);
  // Checked: takes the answer of the slot's FSTAT, waiting for it; the error that keeps it out.
  std::optional<Error> settleCheck(Slot& slot);
  // Checked: a slot's next request (LSTAT and OPEN, or FSTAT) is due.
  [[nodiscard]] static bool checkDue(const Slot& slot);
  // Waits for the head's first piece; the error that keeps the file out, if any.
  std::optional<Error> takeFirst(Slot& head);
  // Takes a slot's oldest READ off its list and waits for its answer, whose data the reply holds.
  struct Answer {
    Result<Reply> Got;
    std::uint32_t Asked = 0;
  };
  Answer awaitOldest(Slot& slot);
  // Drops the answers of a slot's READs still outstanding.
  void forgetReads(Slot& slot);
  // Drops what is still asked for a slot, and closes its handle.
  void discard(Slot& slot);
  [[nodiscard]] std::size_t budget() const;

  Client& client_;
  BatchRequester& requests_;  // the same client, for the requests the sequence keeps in flight
  const std::size_t count_;
  const FileAt fileAt_;
  const Limits limits_;
  const bool checked_;
  std::size_t nextIndex_ = 0;    // the next file to get a slot
  std::deque<Slot> slots_;       // the current file first, then the files opened ahead
  std::size_t inFlight_ = 0;     // bytes asked for by READs not yet handed out or dropped
  bool headTaken_ = false;       // next() gave out slots_.front(), not yet copied
  bool broken_ = false;          // a write failed: nothing more is sent
  bool leftOpen_ = false;        // an OPEN was given up before its answer: a handle may stay open
  bool readAhead_ = false;       // the stream was told to read ahead as far as the READs in flight
  std::vector<std::byte> first_;  // the head's first piece, kept from next() until copy()
  std::vector<std::byte> packets_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace sftp
