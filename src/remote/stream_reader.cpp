#include "remote/stream_reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "sftp/client.h"
#include "sftp/same_file.h"

namespace remote {

namespace {

Error changedWhileRead() { return Error("the file changed while it was read", ErrorKind::Changed); }

// The size and mtime that version carries must be the same in attrs.
bool sameVersion(const sftp::Attributes& version, const sftp::Attributes& attrs) {
  for (std::uint32_t flag : {sftp::SSH_FILEXFER_ATTR_SIZE, sftp::SSH_FILEXFER_ATTR_ACMODTIME}) {
    if (version.has(flag) != attrs.has(flag)) return false;
  }
  if (version.has(sftp::SSH_FILEXFER_ATTR_SIZE) && version.Size != attrs.Size) return false;
  if (version.has(sftp::SSH_FILEXFER_ATTR_ACMODTIME) && version.Mtime != attrs.Mtime) return false;
  return true;
}

struct Piece {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
  std::vector<std::byte> Data;  // what has come of it, from Offset
  int Attempts = 0;
  bool Done = false;
};

class StreamedReader {
 public:
  StreamedReader(const StreamedRead& read, const NextSession& sessions, const sftp::Output& output)
      : read_(read),
        sessions_(sessions),
        output_(output),
        pieceBytes_(std::max<std::uint64_t>(read.PieceBytes, 1)),
        total_((read.Length + pieceBytes_ - 1) / pieceBytes_),
        mostHeld_(std::max<std::uint64_t>(read.ReorderBytes / pieceBytes_, 1)) {}

  StreamedTransfer run() {
    if (total_ == 0) return result_;
    std::size_t streams = std::clamp<std::uint64_t>(read_.Streams, 1, total_);
    active_ = streams;
    std::vector<std::thread> threads;
    threads.reserve(streams);
    const LogContext context = LogContext::current();  // the streams log as part of the request
    for (std::size_t i = 0; i < streams; ++i) {
      threads.emplace_back([this, context] {
        const LogScope scope(context);
        stream();
      });
    }
    writeInOrder();
    {
      std::lock_guard lock(mutex_);
      stop_ = true;  // all written, or the read ended with an error that stopped the streams first
    }
    changed_.notify_all();
    for (auto& t : threads) t.join();
    return result_;
  }

 private:
  // The caller's part: each piece as it is done, in offset order.
  void writeInOrder() {
    while (written_ < total_) {
      std::vector<std::byte> data;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return fatal_ || active_ == 0 || pieceDone(written_); });
        if (fatal_) {
          result_.Err = fatal_;
          return;
        }
        if (!pieceDone(written_)) {
          result_.Err = lastFailure_ ? *lastFailure_ : Error("no session to read the file");
          return;
        }
        auto it = pieces_.find(written_);
        data = std::move(it->second.Data);
        held_ -= it->second.Length;
        pieces_.erase(it);
        ++written_;
      }
      changed_.notify_all();
      if (auto wrote = output_(data); !wrote) {
        endWith(wrote.error());
        result_.Err = wrote.error();
        return;
      }
      result_.Count += data.size();
    }
  }

  bool pieceDone(std::uint64_t index) const {
    auto it = pieces_.find(index);
    return it != pieces_.end() && it->second.Done;
  }

  // Ends every stream with err, the first such error kept.
  void endWith(Error err) {
    {
      std::lock_guard lock(mutex_);
      if (!fatal_) fatal_ = std::move(err);
      stop_ = true;
      stopReading_ = true;
    }
    changed_.notify_all();
  }

  // One stream: sessions one after another until the pieces run out or no session is left.
  void stream() {
    for (;;) {
      SftpSession* session = nullptr;
      {
        std::lock_guard lock(sourceMutex_);
        if (!stopped() && !allHandedOut()) session = sessions_();
      }
      if (!session || !readThrough(*session)) break;
    }
    {
      std::lock_guard lock(mutex_);
      --active_;
    }
    changed_.notify_all();
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  bool allHandedOut() {
    std::lock_guard lock(mutex_);
    return retry_.empty() && next_ == total_;
  }

  // Reads pieces through session; true when the session failed and another may go on.
  bool readThrough(SftpSession& session) {
    auto hold = session.hold();
    sftp::Client& client = hold.client();
    auto handle = client.open(read_.Path);
    if (!handle) return failed(handle.error(), nullptr);
    auto attrs = client.fstat(*handle);
    if (!attrs) return failed(attrs.error(), nullptr);
    if (!sameVersion(read_.Version, *attrs)) {
      endWith(changedWhileRead());
      return false;
    }
    if (read_.AtPath) {
      if (auto err = sftp::checkOpened(attrs, *read_.AtPath, false)) return failed(*err, nullptr);
    }
    {
      std::lock_guard lock(mutex_);
      ++result_.StreamsUsed;
    }
    for (;;) {
      Piece* piece = take();
      if (!piece) break;
      std::uint64_t from = piece->Offset + piece->Data.size();
      std::uint64_t length = piece->Length - piece->Data.size();
      piece->Data.reserve(piece->Length);
      const sftp::Output append = [&](std::span<const std::byte> data) -> Result<void> {
        if (stopReading_.load()) return fail("the read was ended");
        if (data.size() > piece->Length - piece->Data.size()) return fail("the server sent more than was asked for");
        piece->Data.insert(piece->Data.end(), data.begin(), data.end());
        return {};
      };
      sftp::CopyResult copied =
          client.copy(*handle, from, length, sftp::copyWindow(length), sftp::kLongLinkWindow, append);
      if (stopReading_.load()) return false;
      if (!copied.Err && piece->Data.size() < piece->Length) {
        endWith(changedWhileRead());  // the file ends before the size it showed
        return false;
      }
      if (copied.Err) return failed(*copied.Err, piece);
      {
        std::lock_guard lock(mutex_);
        piece->Done = true;
        ++done_;
      }
      changed_.notify_all();
    }
    if (stopReading_.load()) return false;  // ended part-way: the session is not handed on
    if (auto closed = client.closeHandle(*handle); !closed) {
      hold.note(closed.error());
      return false;
    }
    hold.end(true);
    return false;
  }

  // A stream's failure: its piece, if any, goes back to be read from the byte it reached. An error
  // status from the server, a changed file or a piece tried too often ends the read.
  bool failed(const Error& err, Piece* piece) {
    bool fatal = err.Kind == ErrorKind::Status || err.Kind == ErrorKind::Changed;
    {
      std::lock_guard lock(mutex_);
      lastFailure_ = err;
      if (piece) {
        if (++piece->Attempts >= kPieceAttempts) fatal = true;
        std::uint64_t index = (piece->Offset - read_.Offset) / pieceBytes_;
        retry_.insert(std::upper_bound(retry_.begin(), retry_.end(), index), index);
      }
    }
    changed_.notify_all();
    if (fatal) {
      endWith(err);
      return false;
    }
    return true;
  }

  // The next piece for a free stream: one given back first, else the next in offset order once
  // the reorder buffer has room; null when none is left or the read has ended.
  Piece* take() {
    std::unique_lock lock(mutex_);
    // A stream with nothing new to take waits while others read, to take over a piece given back.
    changed_.wait(lock, [&] {
      return stop_ || !retry_.empty() || done_ == total_ || (next_ < total_ && next_ < written_ + mostHeld_);
    });
    if (done_ == total_ || stop_) return nullptr;
    if (!retry_.empty()) {
      std::uint64_t index = retry_.front();
      retry_.erase(retry_.begin());
      return &pieces_[index];
    }
    std::uint64_t index = next_++;
    Piece& piece = pieces_[index];
    piece.Offset = read_.Offset + index * pieceBytes_;
    piece.Length = std::min(pieceBytes_, read_.Offset + read_.Length - piece.Offset);
    held_ += piece.Length;
    result_.MostHeldBytes = std::max(result_.MostHeldBytes, held_);
    return &piece;
  }

  const StreamedRead& read_;
  const NextSession& sessions_;
  const sftp::Output& output_;
  const std::uint64_t pieceBytes_;
  const std::uint64_t total_;     // pieces in the range
  const std::uint64_t mostHeld_;  // pieces handed out and not yet written, at most

  std::mutex sourceMutex_;  // one call of sessions_ at a time
  std::mutex mutex_;        // everything below
  std::condition_variable changed_;
  std::map<std::uint64_t, Piece> pieces_;  // handed out and not yet written, by index
  std::vector<std::uint64_t> retry_;       // pieces given back, lowest first
  std::uint64_t next_ = 0;                 // the next piece never handed out
  std::uint64_t written_ = 0;              // the next piece to write
  std::uint64_t done_ = 0;                 // pieces read in full
  std::uint64_t held_ = 0;                 // bytes of the pieces handed out and not yet written
  std::size_t active_ = 0;                 // streams still running
  bool stop_ = false;
  std::atomic<bool> stopReading_ = false;  // a copy under way ends at its next reply
  std::optional<Error> fatal_;
  std::optional<Error> lastFailure_;
  StreamedTransfer result_;
};

}  // namespace

StreamedTransfer readInStreams(const StreamedRead& read, const NextSession& sessions, const sftp::Output& output) {
  return StreamedReader(read, sessions, output).run();
}

}  // namespace remote
