#include "remote/stream_reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "remote/stream_growth.h"
#include "sftp/client.h"
#include "sftp/same_file.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// How often the caller's thread looks whether another stream should join.
constexpr std::chrono::milliseconds kGrowthTick{20};
// Split points fall on READ bounds.
constexpr std::uint64_t kSplitAlign = 32768;

Error changedWhileRead() { return Error("the file changed while it was read", ErrorKind::Changed); }
Error readEnded() { return Error("the read was ended"); }

// The size and mtime that version carries must be the same in attrs.
bool sameVersion(const sftp::Attributes& version, const sftp::Attributes& attrs) {
  for (std::uint32_t flag : {sftp::SSH_FILEXFER_ATTR_SIZE, sftp::SSH_FILEXFER_ATTR_ACMODTIME}) {
    if (version.has(flag) != attrs.has(flag)) return false;
  }
  if (version.has(sftp::SSH_FILEXFER_ATTR_SIZE) && version.Size != attrs.Size) return false;
  if (version.has(sftp::SSH_FILEXFER_ATTR_ACMODTIME) && version.Mtime != attrs.Mtime) return false;
  return true;
}

// The most READs a stream keeps outstanding: an eighth of the reorder buffer (2 MiB of 16), within
// the usual windows. What all streams have asked for and not yet received counts in that buffer,
// so their sum stays within it however many there are, and four streams' windows leave half of it
// to shares read ahead of a slower one.
std::size_t windowOf(const StreamedRead& read) {
  const std::uint64_t reads = read.ReorderBytes / 8 / sftp::kMaxReadLength;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(reads, sftp::kWindow, sftp::kLongLinkWindow));
}

// Shares of about a quarter of what each stream would read, within the smallest and the largest.
std::uint64_t pieceBytesFor(const StreamedRead& read) {
  const std::uint64_t largest = std::max<std::uint64_t>(read.PieceBytes, 1);
  const std::uint64_t quarter = read.Length / (4 * std::max<std::size_t>(read.Streams, 1));
  return std::min(largest, std::max(quarter, kStreamMinPieceBytes));
}

struct Piece {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;    // shrinks when its rest is split off
  std::uint64_t Received = 0;  // bytes come in, from Offset
  std::deque<std::vector<std::byte>> Chunks;  // received and not yet written
  int Attempts = 0;
  bool Reading = false;  // a stream is on it

  [[nodiscard]] std::uint64_t left() const { return Length - Received; }
};

class StreamedReader {
 public:
  StreamedReader(const StreamedRead& read, const NextSession& sessions, const sftp::Output& output)
      : read_(read),
        sessions_(sessions),
        output_(output),
        pieceBytes_(pieceBytesFor(read)),
        end_(read.Offset + read.Length),
        next_(read.Offset),
        written_(read.Offset),
        unread_(read.Length),
        growth_(read.Streams, read.Growth.value_or(Clock::duration::zero())) {}

  StreamedTransfer run() {
    if (read_.Length == 0) return result_;
    const std::uint64_t pieces = (read_.Length + pieceBytes_ - 1) / pieceBytes_;
    const std::size_t atOnce =
        read_.Growth ? 1 : static_cast<std::size_t>(std::clamp<std::uint64_t>(read_.Streams, 1, pieces));
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < atOnce; ++i) startStream(i == 0 && read_.First.has_value());
    }
    writeInOrder();
    {
      std::lock_guard lock(mutex_);
      stop_ = true;  // all written, or the read ended with an error that stopped the streams first
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
    return result_;
  }

 private:
  // Needs mutex_.
  void startStream(bool first) {
    ++active_;
    // Started on the caller's thread: the streams log as part of its request.
    threads_.emplace_back([this, first, context = LogContext::current()] {
      const LogScope scope(context);
      stream(first);
    });
  }

  // The caller's part: the bytes as they come, in offset order; meanwhile another stream is
  // started whenever the growth rule asks for one.
  void writeInOrder() {
    while (written_ < end_) {
      std::vector<std::byte> chunk;
      {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return fatal_ || hasChunk() || stalled(); };
        while (!ready()) {
          if (read_.Growth) {
            changed_.wait_for(lock, kGrowthTick, ready);
            grow();
          } else {
            changed_.wait(lock, ready);
          }
        }
        if (fatal_) {
          result_.Err = fatal_;
          return;
        }
        if (!hasChunk()) {
          result_.Err = lastFailure_ ? *lastFailure_ : Error("no session to read the file");
          return;
        }
        Piece& head = pieces_.begin()->second;
        chunk = std::move(head.Chunks.front());
        head.Chunks.pop_front();
      }
      if (auto wrote = output_(chunk); !wrote) {
        endWith(wrote.error());
        result_.Err = wrote.error();
        return;
      }
      result_.Count += chunk.size();
      {
        std::lock_guard lock(mutex_);
        written_ += chunk.size();
        auto head = pieces_.begin();
        if (head != pieces_.end() && head->second.Offset + head->second.Length == written_ &&
            head->second.Received == head->second.Length) {
          held_ -= head->second.Length;
          pieces_.erase(head);
        }
      }
      changed_.notify_all();
    }
  }

  // Needs mutex_: the piece at the next byte to write has bytes waiting.
  bool hasChunk() const {
    auto head = pieces_.begin();
    return head != pieces_.end() && head->first <= written_ && !head->second.Chunks.empty();
  }

  // Needs mutex_: no stream is left and none will be started.
  bool stalled() const {
    return active_ == 0 && (!read_.Growth || noSession_ || growth_.settled() || growth_.streams() == 0);
  }

  // Needs mutex_. Another stream when the growth rule asks for one and there is enough left for it.
  void grow() {
    if (noSession_ || threads_.size() >= read_.Streams) return;
    if (active_ == 0) growth_.stoppedAll();
    const bool enoughLeft = end_ - next_ >= 2 * pieceBytes_ || splittable() != pieces_.end();
    if (growth_.another(Clock::now(), received_.load()) && enoughLeft) startStream(false);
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

  // One stream: First if it is this stream's, then sessions one after another until the pieces
  // run out or no session is left.
  void stream(bool first) {
    bool counted = false;
    bool goOn = true;
    if (first) {
      goOn = readThrough(*read_.First->Client, read_.First->Handle, nullptr, counted);
      if (goOn || stopReading_.load()) {
        std::lock_guard lock(mutex_);
        result_.FirstSpoiled = true;
      }
    }
    while (goOn) {
      SftpSession* session = nullptr;
      {
        std::lock_guard lock(sourceMutex_);
        if (workLeft()) session = sessions_();
      }
      if (!session) {
        std::lock_guard lock(mutex_);
        if (!counted && !stop_) {
          noSession_ = true;  // a stream that never got a session: no other is asked for
          growth_.refused();
        }
        break;
      }
      auto hold = session->hold();
      goOn = readThrough(hold.client(), std::nullopt, &hold, counted);
    }
    {
      std::lock_guard lock(mutex_);
      --active_;
    }
    changed_.notify_all();
  }

  bool workLeft() {
    std::lock_guard lock(mutex_);
    return !stop_ && (!retry_.empty() || next_ < end_ || splittable() != pieces_.end());
  }

  // Reads pieces through client, the file opened unless opened is given (First's); true when the
  // client failed and another session may go on. hold is the session's, ended well when the
  // stream is done with it.
  bool readThrough(sftp::Client& client, std::optional<std::string_view> opened, SftpSession::Hold* hold,
                   bool& counted) {
    std::string ownHandle;
    if (!opened) {
      auto handle = client.open(read_.Path);
      if (!handle) return failed(handle.error());
      ownHandle = std::move(*handle);
    }
    const std::string_view handle = opened ? *opened : std::string_view(ownHandle);
    // The FSTAT goes out ahead of the first READs and is answered before them.
    auto asked = client.askFstat(handle);
    if (!asked) return failed(asked.error());
    std::optional<std::uint32_t> check = *asked;
    const auto takeCheck = [&]() -> std::optional<Error> {
      auto attrs = client.fstatAnswer(*check);
      check.reset();
      if (!attrs) return attrs.error();
      if (!sameVersion(read_.Version, *attrs)) return changedWhileRead();
      if (read_.AtPath) {
        if (auto err = sftp::checkOpened(attrs, *read_.AtPath, false)) return err;
      }
      std::lock_guard lock(mutex_);
      ++result_.StreamsUsed;
      if (!counted && read_.Growth) growth_.started(Clock::now());
      counted = true;
      return std::nullopt;
    };
    for (;;) {
      Piece* first = take();
      if (!first) break;
      // The pieces this copy asks for, in order, each with its bytes asked and not yet come; a
      // piece whose rest went to another stream is let go (null) once whole, and its late bytes
      // are dropped.
      struct Asked {
        Piece* P;
        std::uint64_t Left;
      };
      std::deque<Asked> asked;
      const auto ask = [&](Piece* p) {
        std::lock_guard lock(mutex_);
        asked.push_back({p, p->left()});
        return sftp::Span{.Offset = p->Offset + p->Received, .Length = p->left()};
      };
      const sftp::Span span = ask(first);
      // The copy runs on into the next piece that is free at once, with no round trip between.
      const sftp::NextRange more = [&]() -> std::optional<sftp::Span> {
        Piece* next = pick(false);
        if (!next) return std::nullopt;
        return ask(next);
      };
      std::optional<Error> refused;  // why the output took no more
      const sftp::Output append = [&](std::span<const std::byte> data) -> Result<void> {
        if (check) {
          if (auto err = takeCheck()) {
            refused = err;
            return fail(std::move(*err));
          }
        }
        if (stopReading_.load()) {
          refused = readEnded();
          return fail(readEnded());
        }
        bool wake = false;
        {
          std::lock_guard lock(mutex_);
          while (!data.empty() && !asked.empty()) {
            Asked& a = asked.front();
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(a.Left, data.size()));
            if (a.P != nullptr) {
              const std::size_t took = static_cast<std::size_t>(std::min<std::uint64_t>(a.P->left(), n));
              if (took > 0) a.P->Chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(took));
              a.P->Received += took;
              unread_ -= took;
              received_ += took;
              wake = wake || a.P->Offset <= written_;
              if (a.P->left() == 0) {
                // Whole: it is the writer's now, who may drop it as soon as it is written.
                a.P->Reading = false;
                a.P = nullptr;
                wake = true;
              }
            }
            a.Left -= n;
            data = data.subspan(n);
            if (a.Left == 0) asked.pop_front();
          }
        }
        if (wake) changed_.notify_all();
        if (!data.empty()) {
          refused = Error("the server sent more than was asked for");
          return fail(*refused);
        }
        return {};
      };
      sftp::CopyResult copied =
          client.copy(handle, span.Offset, span.Length, sftp::copyWindow(span.Length), windowOf(read_), append,
                      &more);
      if (check) (void)takeCheck();  // no byte came: the FSTAT's answer is taken all the same
      if (stopReading_.load()) return false;
      if (refused && refused->Kind == ErrorKind::Changed) {
        endWith(*refused);
        return false;
      }
      std::vector<Piece*> unfinished;
      for (const Asked& a : asked) {
        if (a.P != nullptr) unfinished.push_back(a.P);
      }
      if (unfinished.empty()) continue;  // every piece asked for came: the session is in step
      if (refused) return failed(*refused, unfinished);  // the check's failure
      if (!copied.Err) {
        endWith(changedWhileRead());  // the file ends before the size it showed
        return false;
      }
      return failed(*copied.Err, unfinished);
    }
    if (stopReading_.load()) return false;  // ended part-way: the session is not handed on
    if (check) {
      if (auto attrs = client.fstatAnswer(*check); !attrs) return false;  // no piece was left for it
    }
    if (!opened) {
      if (auto closed = client.closeHandle(handle); !closed) {
        hold->note(closed.error());
        return false;
      }
    }
    if (hold) hold->end(true);
    return false;
  }

  // A stream's failure: its pieces, if any, go back to be read from the byte each reached. An
  // error status from the server, a changed file or a piece tried too often ends the read.
  bool failed(const Error& err, const std::vector<Piece*>& pieces = {}) {
    bool fatal = err.Kind == ErrorKind::Status || err.Kind == ErrorKind::Changed;
    {
      std::lock_guard lock(mutex_);
      lastFailure_ = err;
      for (Piece* piece : pieces) {
        piece->Reading = false;
        // The piece being read when it failed counts the attempt; those asked after it did not start.
        if (piece == pieces.front() && ++piece->Attempts >= kPieceAttempts) fatal = true;
        retry_.insert(std::upper_bound(retry_.begin(), retry_.end(), piece->Offset), piece->Offset);
      }
    }
    changed_.notify_all();
    if (fatal) {
      endWith(err);
      return false;
    }
    return true;
  }

  // Needs mutex_: a new piece may be handed out without the reorder buffer holding too much.
  bool roomForNext() const {
    if (next_ >= end_) return false;
    const std::uint64_t length = std::min(pieceBytes_, end_ - next_);
    return held_ == 0 || held_ + length <= read_.ReorderBytes;
  }

  // Needs mutex_: the first piece being read whose rest is worth splitting in two; end if none.
  std::map<std::uint64_t, Piece>::iterator splittable() {
    return std::find_if(pieces_.begin(), pieces_.end(), [&](const auto& p) {
      return p.second.Reading && p.second.left() >= std::max<std::uint64_t>(read_.MinSplitBytes, 2 * kSplitAlign);
    });
  }

  // The next piece for a free stream: one given back first, else the next in offset order once
  // the reorder buffer has room, else (when it may wait) the second half of another stream's
  // rest, waiting while none of these is there; null when all is read, the read has ended or,
  // without waiting, nothing is free at once.
  Piece* take() {
    Piece* piece = pick(true);
    changed_.notify_all();  // what is left to split has changed for those waiting
    return piece;
  }
  Piece* pick(bool mayWait) {
    std::unique_lock lock(mutex_);
    if (mayWait) {
      // A stream with nothing to take waits while others read, to take over a piece given back.
      changed_.wait(lock, [&] {
        return stop_ || unread_ == 0 || !retry_.empty() || roomForNext() || splittable() != pieces_.end();
      });
    }
    if (stop_ || unread_ == 0) return nullptr;
    if (!retry_.empty()) {
      Piece& piece = pieces_.at(retry_.front());
      retry_.erase(retry_.begin());
      piece.Reading = true;
      return &piece;
    }
    if (roomForNext()) {
      Piece& piece = pieces_[next_];
      piece.Offset = next_;
      piece.Length = std::min(pieceBytes_, end_ - next_);
      piece.Reading = true;
      next_ += piece.Length;
      held_ += piece.Length;
      result_.MostHeldBytes = std::max(result_.MostHeldBytes, held_);
      return &piece;
    }
    if (!mayWait || splittable() == pieces_.end()) return nullptr;
    Piece& slow = splittable()->second;
    const std::uint64_t at = slow.Offset + slow.Received + slow.left() / 2 / kSplitAlign * kSplitAlign;
    Piece& rest = pieces_[at];
    rest.Offset = at;
    rest.Length = slow.Offset + slow.Length - at;
    rest.Reading = true;
    slow.Length = at - slow.Offset;
    ++result_.Splits;
    return &rest;
  }

  const StreamedRead& read_;
  const NextSession& sessions_;
  const sftp::Output& output_;
  const std::uint64_t pieceBytes_;
  const std::uint64_t end_;  // of the range

  std::mutex sourceMutex_;  // one call of sessions_ at a time
  std::mutex mutex_;        // everything below
  std::condition_variable changed_;
  std::map<std::uint64_t, Piece> pieces_;  // handed out and not yet written in full, by offset
  std::vector<std::uint64_t> retry_;       // offsets of pieces given back, lowest first
  std::uint64_t next_;                     // where the next piece never handed out begins
  std::uint64_t written_;                  // the next byte to write
  std::uint64_t unread_;                   // bytes of the range not yet received
  std::uint64_t held_ = 0;                 // bytes of the pieces handed out and not yet written
  std::atomic<std::uint64_t> received_ = 0;  // bytes received by every stream, for the growth rule
  std::size_t active_ = 0;                 // streams still running
  std::vector<std::thread> threads_;       // started by the caller's thread only
  StreamGrowth growth_;
  bool noSession_ = false;  // a stream asked for got no session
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
