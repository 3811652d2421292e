#include "sftp/file_sequence.h"

#include <algorithm>
#include <span>
#include <utility>

#include "sftp/messages.h"
#include "sftp/same_file.h"
#include "sftp/status.h"
#include "sftp/wire.h"

namespace sftp {
namespace {

// The data of a READ's answer, at most asked bytes of it, or why there is none.
Result<std::span<const std::byte>> dataOf(const Result<Reply>& reply, std::uint32_t asked) {
  if (!reply) return fail(reply.error());
  if (reply->Type != SSH_FXP_DATA) return fail(reply->failure());
  Reader r(reply->Payload);
  DataReply data = parseData(r);
  if (!r.ok()) return fail(packetTooShortError());
  return data.Data.first(std::min<std::size_t>(data.Data.size(), asked));
}

Error endedEarly(std::uint64_t got, std::uint64_t size) {
  return Error("the file ended after " + std::to_string(got) + " of its " + std::to_string(size) + " bytes",
               ErrorKind::Eof);
}

}  // namespace

FileSequence::FileSequence(Client& client, std::size_t count, FileAt fileAt, Limits limits, bool checked)
    : client_(client),
      requests_(client),
      count_(count),
      fileAt_(std::move(fileAt)),
      limits_(limits),
      checked_(checked) {}

bool FileSequence::checkDue(const Slot& slot) {
  if (slot.Err) return false;
  return (slot.Resolved && !slot.OpenSent) || (slot.Handle && slot.AtPath && !slot.CheckPending);
}

FileSequence::~FileSequence() {
  for (Slot& slot : slots_) discard(slot);
  if (readAhead_) requests_.expectInFlight(0);  // the stream reads as usual again
}

std::size_t FileSequence::budget() const {
  return client_.shortestRoundTrip() >= kLongRoundTrip ? limits_.LongLinkPrefetchBytes : limits_.PrefetchBytes;
}

void FileSequence::advance(bool force) {
  if (broken_) return;
  std::size_t checksDue = 0;
  for (Slot& slot : slots_) {
    if (slot.ResolvePending && requests_.answered(slot.ResolveId)) settleResolve(slot);
    if (slot.OpenPending && requests_.answered(slot.OpenId)) settleOpen(slot);
    if (checkDue(slot)) ++checksDue;
  }
  const std::size_t cap = std::max<std::size_t>(budget(), kMaxReadLength);
  // Several requests to one write: one SSH packet and one system call instead of one each.
  const std::size_t byteBatch = std::max<std::size_t>(cap / 8, kMaxReadLength);
  const std::size_t fileBatch = std::max<std::size_t>(limits_.Lookahead / 8, 1);
  const std::size_t roomBytes = cap > inFlight_ ? cap - inFlight_ : 0;
  const std::size_t roomFiles =
      nextIndex_ < count_ && slots_.size() <= limits_.Lookahead ? limits_.Lookahead + 1 - slots_.size() : 0;
  if (!force && roomBytes < byteBatch && roomFiles < fileBatch && checksDue < fileBatch) return;

  packets_.clear();
  ids_.clear();
  const auto add = [&](const std::vector<std::byte>& packet, std::uint32_t id) {
    packets_.insert(packets_.end(), packet.begin(), packet.end());
    ids_.push_back(id);
  };
  for (Slot& slot : slots_) {
    if (!checkDue(slot)) continue;
    if (slot.Handle) {
      // Ahead of the file's READs: its answer comes before theirs.
      slot.CheckId = requests_.nextId();
      slot.CheckPending = true;
      add(encodeIdString(SSH_FXP_FSTAT, slot.CheckId, *slot.Handle), slot.CheckId);
      continue;
    }
    slot.OpenSent = true;
    slot.OpenPending = true;
    const auto sample = [&] {
      slot.SampleIds.push_back(requests_.nextId());
      add(encodeIdString(SSH_FXP_REALPATH, slot.SampleIds.back(), slot.File.Path), slot.SampleIds.back());
    };
    sample();
    slot.StatId = requests_.nextId();
    add(encodeIdString(SSH_FXP_LSTAT, slot.StatId, slot.File.Path), slot.StatId);
    slot.OpenId = requests_.nextId();
    add(encodeOpen({.Id = slot.OpenId, .Path = slot.File.Path, .PFlags = SSH_FXF_READ, .Attrs = {}}), slot.OpenId);
    while (slot.SampleIds.size() < kRealPathsAroundOpen) sample();
  }
  for (Slot& slot : slots_) {
    if (inFlight_ + kMaxReadLength > cap) break;
    if (slot.Err || !slot.Handle || !slot.Prefetching || (slot.AtPath && !slot.CheckPending)) continue;
    while (slot.Asked < slot.File.Size) {
      const auto length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxReadLength, slot.File.Size - slot.Asked));
      if (inFlight_ + length > cap) break;
      const std::uint32_t id = requests_.nextId();
      const auto packet = encodeRead({.Id = id, .Handle = *slot.Handle, .Offset = slot.Asked, .Length = length});
      packets_.insert(packets_.end(), packet.begin(), packet.end());
      ids_.push_back(id);
      slot.Reads.push_back({.Id = id, .Offset = slot.Asked, .Length = length});
      slot.Asked += length;
      inFlight_ += length;
    }
  }
  while (nextIndex_ < count_ && slots_.size() <= limits_.Lookahead) {
    Slot slot;
    slot.Index = nextIndex_;
    slot.File = fileAt_(nextIndex_++);
    if (checked_) {
      slot.ResolveId = requests_.nextId();
      slot.ResolvePending = true;
      add(encodeIdString(SSH_FXP_REALPATH, slot.ResolveId, slot.File.Path), slot.ResolveId);
    } else {
      slot.OpenId = requests_.nextId();
      slot.OpenPending = true;
      slot.OpenSent = true;
      add(encodeOpen({.Id = slot.OpenId, .Path = slot.File.Path, .PFlags = SSH_FXF_READ, .Attrs = {}}), slot.OpenId);
    }
    slots_.push_back(std::move(slot));
  }
  if (ids_.empty()) return;
  // Over a long round trip the stream reads ahead as far as the READs in flight.
  if (cap > limits_.PrefetchBytes) {
    requests_.expectInFlight(cap);
    readAhead_ = true;
  }
  if (auto sent = requests_.send(ids_, packets_); !sent) {
    // The requests just recorded are unknown to the client: awaiting them says "connection lost".
    broken_ = true;
  }
}

void FileSequence::settleOpen(Slot& slot) {
  slot.OpenPending = false;
  std::optional<Result<Attributes>> atPath;
  std::optional<Error> moved;  // a REALPATH around the open that resolved elsewhere
  if (checked_) {
    moved = checkResolvesToItself(nameReply(requests_.await(slot.SampleIds.front())), slot.File.Path, false);
    atPath = attrsReply(requests_.await(slot.StatId));
  }
  auto handle = handleReply(requests_.await(slot.OpenId));
  for (std::size_t i = 1; i < slot.SampleIds.size(); ++i) {
    auto real = nameReply(requests_.await(slot.SampleIds[i]));
    if (!moved) moved = checkResolvesToItself(real, slot.File.Path, false);
  }
  slot.SampleIds.clear();
  if (!handle) {
    slot.Err = handle.error();
    return;
  }
  slot.Handle = std::move(*handle);
  if (!atPath) return;
  if (moved) {
    slot.Err = std::move(moved);
  } else if (!*atPath) {
    slot.Err = atPath->error();
  } else if (auto why = unexpectedAtPath(**atPath, false)) {
    slot.Err = changedError(false, *why);
  } else {
    slot.AtPath = std::move(**atPath);
  }
}

void FileSequence::settleResolve(Slot& slot) {
  slot.ResolvePending = false;
  auto real = nameReply(requests_.await(slot.ResolveId));
  if (!real) {
    slot.Err = real.error();
  } else if (*real != slot.File.Path) {
    // The path was canonical when it was listed: a link on its way has been put there since.
    slot.Err = changedError(false, "it resolves to another path now");
  } else {
    slot.Resolved = true;
  }
}

std::optional<Error> FileSequence::settleCheck(Slot& slot) {
  if (!slot.CheckPending) return std::nullopt;
  slot.CheckPending = false;
  std::optional<Error> err = checkOpened(attrsReply(requests_.await(slot.CheckId)), *slot.AtPath, false);
  slot.AtPath.reset();
  return err;
}

std::optional<FileSequence::Opened> FileSequence::next() {
  if (headTaken_) {
    headTaken_ = false;
    discard(slots_.front());
    slots_.pop_front();
  }
  if (slots_.empty()) advance(true);
  if (slots_.empty()) return std::nullopt;
  Slot& head = slots_.front();
  if (head.ResolvePending) {
    // As with the OPENs below: the answers of the batch come right behind the head's, and their
    // files' LSTATs and OPENs go out in one write.
    const bool waiting = !requests_.answered(head.ResolveId);
    settleResolve(head);
    if (waiting) {
      for (Slot& slot : slots_) {
        if (slot.ResolvePending) settleResolve(slot);
      }
    }
  }
  if (checkDue(head)) advance(true);
  if (head.OpenPending) {
    const bool waiting = !requests_.answered(head.OpenId);
    settleOpen(head);
    // Nothing was in flight but OPENs, sent together while the files before were handed out:
    // their answers come right behind the head's. Taken in now, their files' READs go out in the
    // same write as the head's, a round trip earlier than they would otherwise.
    if (waiting) {
      for (Slot& slot : slots_) {
        if (slot.OpenPending) settleOpen(slot);
      }
    }
  }
  std::optional<Error> err = head.Err;
  if (!err && !head.Handle) err = connectionLostError();  // its OPEN could not be sent
  if (!err) {
    // The head's first READs (and its FSTAT) go out now, unless they already have.
    advance((head.Reads.empty() && head.File.Size > 0) || checkDue(head));
    if (head.AtPath && !head.CheckPending) {
      err = connectionLostError();  // nothing could be sent
    } else {
      err = settleCheck(head);
    }
    if (!err) err = takeFirst(head);
  }
  Opened opened{.Index = head.Index, .Err = std::move(err)};
  if (opened.Err) {
    discard(head);
    slots_.pop_front();
  } else {
    headTaken_ = true;
  }
  return opened;
}

std::optional<Error> FileSequence::takeFirst(Slot& head) {
  first_.clear();
  if (head.File.Size == 0) return std::nullopt;
  if (head.Reads.empty()) return connectionLostError();  // nothing could be sent
  const Answer answer = awaitOldest(head);
  const auto data = dataOf(answer.Got, answer.Asked);
  if (!data) {
    if (data.error().Kind == ErrorKind::Eof) return endedEarly(0, head.File.Size);
    return data.error();
  }
  first_.assign(data->begin(), data->end());
  if (data->size() < answer.Asked) head.Prefetching = false;  // the rest comes through copy
  return std::nullopt;
}

FileSequence::Answer FileSequence::awaitOldest(Slot& slot) {
  const Piece piece = slot.Reads.front();
  slot.Reads.pop_front();
  inFlight_ -= piece.Length;
  return {.Got = requests_.await(piece.Id), .Asked = piece.Length};
}

void FileSequence::forgetReads(Slot& slot) {
  for (const Piece& piece : slot.Reads) {
    requests_.forget(piece.Id);
    inFlight_ -= piece.Length;
  }
  slot.Reads.clear();
}

CopyResult FileSequence::copy(const Output& output) {
  CopyResult result;
  if (!headTaken_) {
    result.Err = Error("no file is open");
    return result;
  }
  headTaken_ = false;
  Slot& head = slots_.front();
  const std::uint64_t size = head.File.Size;
  if (!first_.empty()) {
    if (auto w = output(first_); !w) result.Err = w.error();
    result.Count = first_.size();
    first_.clear();
  }
  while (!result.Err && head.Prefetching && result.Count < size) {
    advance(head.Reads.empty());
    if (head.Reads.empty()) {
      result.Err = connectionLostError();  // nothing could be sent
      break;
    }
    const Answer answer = awaitOldest(head);
    const auto data = dataOf(answer.Got, answer.Asked);
    if (!data) {
      result.Err = data.error().Kind == ErrorKind::Eof ? endedEarly(result.Count, size) : data.error();
      break;
    }
    if (!data->empty()) {
      if (auto w = output(*data); !w) {
        result.Err = w.error();
        break;
      }
      result.Count += data->size();
    }
    if (data->size() < answer.Asked) head.Prefetching = false;
  }
  if (!result.Err && result.Count < size) {
    // A reply came short: what was asked beyond it is dropped, and the client's copy reads the
    // rest, following replies of whatever size.
    forgetReads(head);
    const std::uint64_t rest = size - result.Count;
    CopyResult tail = client_.copy(*head.Handle, result.Count, rest, copyWindow(rest),
                                   copyWindow(rest, kLongLinkWindow), output);
    result.Count += tail.Count;
    result.Err = std::move(tail.Err);
    if (!result.Err && result.Count < size) result.Err = endedEarly(result.Count, size);
  }
  discard(head);
  slots_.pop_front();
  return result;
}

void FileSequence::discard(Slot& slot) {
  forgetReads(slot);
  if (slot.ResolvePending) {
    requests_.forget(slot.ResolveId);
    slot.ResolvePending = false;
  }
  if (slot.CheckPending) {
    requests_.forget(slot.CheckId);
    slot.CheckPending = false;
  }
  if (slot.OpenPending) {
    if (checked_) requests_.forget(slot.StatId);
    for (const std::uint32_t id : slot.SampleIds) requests_.forget(id);
    slot.SampleIds.clear();
    requests_.forget(slot.OpenId);  // a handle it brings stays open until the session ends
    slot.OpenPending = false;
    leftOpen_ = true;
  }
  if (slot.Handle) {
    requests_.closeHandleUnanswered(*slot.Handle);
    slot.Handle.reset();
  }
}

bool FileSequence::finished() const { return nextIndex_ == count_ && slots_.empty() && !broken_ && !leftOpen_; }

}  // namespace sftp
