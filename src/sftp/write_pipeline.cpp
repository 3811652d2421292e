#include "sftp/write_pipeline.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sftp/messages.h"
#include "sftp/status.h"
#include "sftp/wire.h"

namespace sftp {

WriteResult WritePipeline::run(Requester& requester, const WriteRange& range, const Input& input) {
  return WritePipeline(requester, range, input).run();
}

WritePipeline::WritePipeline(Requester& requester, const WriteRange& range, const Input& input)
    : requester_(requester),
      input_(input),
      handle_(range.Handle),
      next_(range.Offset),
      chunk_(std::max<std::size_t>(1, range.Chunk)),
      maxOutstanding_(std::max<std::size_t>(1, range.MaxOutstanding)),
      maxInFlight_(std::max(range.MaxInFlight, chunk_)) {}

WriteResult WritePipeline::run() {
  for (;;) {
    while (!ended() && !inputEnded_ && inFlight_.size() < maxOutstanding_ &&
           inFlightBytes_ + chunk_ <= maxInFlight_) {
      if (!sendNext()) break;
    }
    if (inFlight_.empty()) break;
    takeOldest();
  }
  return std::move(result_);
}

bool WritePipeline::sendNext() {
  const std::size_t header = writeOverhead(handle_);
  packet_.resize(header + chunk_);
  std::size_t got = 0;
  while (got < chunk_) {
    auto n = input_(std::span(packet_).subspan(header + got, chunk_ - got));
    if (!n) {
      // What the input gave before it failed is not sent: the write ends at its failure.
      result_.Err = std::move(n.error());
      return false;
    }
    if (*n == 0) {
      inputEnded_ = true;
      break;
    }
    got += std::min(*n, chunk_ - got);
  }
  if (got == 0) return false;
  const std::uint32_t id = requester_.nextId();
  Writer w;
  w.beginPacket(SSH_FXP_WRITE);
  w.writeU32(id);
  w.writeString(handle_);
  w.writeU64(next_);
  w.writeU32(static_cast<std::uint32_t>(got));
  std::vector<std::byte> start = w.finishPacket();
  // The packet's length counts the data that follows the fields.
  const auto length = static_cast<std::uint32_t>(header - 4 + got);
  for (int i = 0; i < 4; ++i) start[static_cast<std::size_t>(i)] = static_cast<std::byte>(length >> (24 - 8 * i));
  std::memcpy(packet_.data(), start.data(), header);
  if (auto sent = requester_.send(std::span(&id, 1), std::span(packet_).first(header + got)); !sent) {
    // The WRITEs before it are still answered and count; nothing goes out after it.
    result_.Err = sent.error();
    return false;
  }
  inFlight_.push_back(Piece{.Id = id, .Length = got});
  inFlightBytes_ += got;
  next_ += got;
  return true;
}

void WritePipeline::takeOldest() {
  const Piece piece = inFlight_.front();
  inFlight_.pop_front();
  inFlightBytes_ -= piece.Length;
  auto reply = requester_.await(piece.Id);
  // After a failed WRITE the later answers are taken in and dropped: their bytes follow a gap.
  if (failed_) return;
  std::optional<Error> err;
  if (!reply) {
    err = reply.error();
  } else if (reply->Type != SSH_FXP_STATUS) {
    err = unexpectedPacketError(reply->Type);
  } else {
    Reader r(reply->Payload);
    const StatusReply status = parseStatus(r);
    err = r.ok() ? statusError(status.Code, status.Message) : packetTooShortError();
  }
  if (!err) {
    result_.Count += piece.Length;
    return;
  }
  failed_ = true;
  if (!result_.Err) result_.Err = std::move(err);
}

}  // namespace sftp
