#include "sftp/read_pipeline.h"

#include <algorithm>
#include <utility>

#include "sftp/messages.h"
#include "sftp/status.h"
#include "sftp/wire.h"

namespace sftp {

namespace {
// DATA replies without a byte in a row, each asked for again, before the read gives up.
constexpr int kMaxEmptyReplies = 8;
}  // namespace

Error Reply::failure() const {
  if (Type != SSH_FXP_STATUS) return unexpectedPacketError(Type);
  Reader r(Payload);
  StatusReply s = parseStatus(r);
  if (!r.ok()) return packetTooShortError();
  if (auto e = statusError(s.Code, s.Message)) return *e;
  return unexpectedPacketError(SSH_FXP_STATUS);
}

std::size_t copyWindow(std::uint64_t size, std::uint64_t limit) {
  if (size <= kMaxReadLength) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(size / kMaxReadLength + 1, limit)) + 1;
}

CopyResult ReadPipeline::run(Requester& requester, const ReadRange& range, const Output& output) {
  return ReadPipeline(requester, range, output).run();
}

ReadPipeline::ReadPipeline(Requester& requester, const ReadRange& range, const Output& output)
    : requester_(requester),
      output_(output),
      handle_(range.Handle),
      window_(std::max<std::size_t>(1, range.Window)),
      initialWindow_(window_),
      maxWindow_(std::max(window_, range.MaxWindow)),
      // New READs go out several to one channel write, which costs one SSH packet and one system
      // call instead of one each; the window is refilled once it has room for a batch.
      batch_(std::max<std::size_t>(1, window_ / 8)),
      shortReplyEnds_(range.ShortReplyEnds),
      next_(range.Offset),
      stop_(range.Length > kToEnd - range.Offset ? kToEnd : range.Offset + range.Length),
      more_(range.More != nullptr && *range.More ? range.More : nullptr) {}

CopyResult ReadPipeline::run() {
  if (maxWindow_ > initialWindow_) requester_.expectInFlight(window_ * kMaxReadLength);
  for (;;) {
    if (inFlight_.empty() || inFlight_.size() + batch_ <= window_) refill();
    if (inFlight_.empty()) break;
    Piece piece = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (ended()) {
      // Taken in and dropped, so that the stream is in step for the next request.
      if (!piece.SendError) (void)requester_.await(piece.Id);
      continue;
    }
    result_.Err = take(piece);
    if (!ended()) grow();
  }
  if (maxWindow_ > initialWindow_) requester_.expectInFlight(0);
  return std::move(result_);
}

void ReadPipeline::grow() {
  if (window_ >= maxWindow_) return;
  ++window_;
  batch_ = std::max<std::size_t>(1, window_ / 8);
  // The stream is told in steps of a batch, not at every READ.
  if (window_ % batch_ == 0 || window_ == maxWindow_) requester_.expectInFlight(window_ * kMaxReadLength);
}

void ReadPipeline::refill() {
  packets_.clear();
  ids_.clear();
  const std::size_t first = inFlight_.size();
  while (!ended() && issuing_ && inFlight_.size() < window_) {
    if (next_ >= stop_) {
      const std::optional<Span> further = more_ != nullptr ? (*more_)() : std::nullopt;
      if (!further || further->Length == 0) break;
      next_ = further->Offset;
      stop_ = further->Offset + further->Length;
    }
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxReadLength, stop_ - next_));
    const std::uint32_t id = requester_.nextId();
    const auto packet = encodeRead({.Id = id, .Handle = handle_, .Offset = next_, .Length = size});
    packets_.insert(packets_.end(), packet.begin(), packet.end());
    ids_.push_back(id);
    inFlight_.push_back(Piece{.Id = id, .Offset = next_, .Length = size, .SendError = std::nullopt});
    next_ += size;
  }
  if (ids_.empty()) return;
  if (auto sent = requester_.send(ids_, packets_); !sent) {
    // Their turn comes after the pieces before them have been written.
    for (std::size_t i = first; i < inFlight_.size(); ++i) inFlight_[i].SendError = sent.error();
    issuing_ = false;
  }
}

void ReadPipeline::askForRest(std::uint64_t at, std::uint32_t size) {
  Piece piece{.Id = requester_.nextId(), .Offset = at, .Length = size, .SendError = std::nullopt};
  const auto packet = encodeRead({.Id = piece.Id, .Handle = handle_, .Offset = at, .Length = size});
  // Sent even after an earlier send failed: then it fails too, and its failure, not a gap, comes
  // next in the output.
  if (auto sent = requester_.send(std::span(&piece.Id, 1), packet); !sent) {
    piece.SendError = sent.error();
    issuing_ = false;
  }
  inFlight_.push_front(std::move(piece));
}

std::optional<Error> ReadPipeline::take(const Piece& piece) {
  if (piece.SendError) return piece.SendError;
  auto reply = requester_.await(piece.Id);
  if (!reply) return reply.error();
  if (reply->Type != SSH_FXP_DATA) return reply->failure();
  Reader r(reply->Payload);
  DataReply data = parseData(r);
  if (!r.ok()) return packetTooShortError();
  // Bytes beyond what was asked for would overlap the next piece; they are not used.
  auto bytes = data.Data.first(std::min<std::size_t>(data.Data.size(), piece.Length));
  if (!bytes.empty()) {
    if (auto w = output_(bytes); !w) return w.error();
    result_.Count += bytes.size();
  }
  if (bytes.size() == piece.Length) return std::nullopt;
  if (shortReplyEnds_) return Error("EOF", ErrorKind::Eof);
  // Asking again after an empty answer goes on only while the server sends something.
  emptyInARow_ = bytes.empty() ? emptyInARow_ + 1 : 0;
  if (emptyInARow_ > kMaxEmptyReplies) return Error("the server sent no data");
  askForRest(piece.Offset + bytes.size(), static_cast<std::uint32_t>(piece.Length - bytes.size()));
  return std::nullopt;
}

}  // namespace sftp
