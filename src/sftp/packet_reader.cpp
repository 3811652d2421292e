#include "sftp/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sftp/messages.h"

namespace sftp {
namespace {

// The stream ended cleanly where more bytes were needed. Marked Eof only until it is worded.
Error unexpectedEof() { return Error("unexpected EOF", ErrorKind::Eof); }

// An error worded for the caller: a clean end is no SFTP end of data.
Error worded(std::string prefix, const Error& cause) {
  Error e = cause.wrap(prefix);
  if (e.Kind == ErrorKind::Eof) e.Kind = ErrorKind::Other;
  return e;
}

}  // namespace

void PacketReader::setReadSize(std::size_t bytes) { readSize_ = std::max(bytes, kDefaultReadSize); }

void PacketReader::makeRoom(std::size_t n) {
  const std::size_t unread = end_ - begin_;
  const std::size_t want = std::max(n, unread + readSize_);
  if (capacity_ < want) {
    std::unique_ptr<std::byte[]> fresh(new std::byte[want]);
    if (unread > 0) std::memcpy(fresh.get(), buf_.get() + begin_, unread);
    buf_ = std::move(fresh);
    capacity_ = want;
  } else if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, unread);
  }
  begin_ = 0;
  end_ = unread;
}

Result<void> PacketReader::fill(std::size_t n, std::size_t& have) {
  while (end_ - begin_ < n) {
    if (begin_ == end_) {
      // Everything handed out: start again at the front, where the pages are already in use, or
      // give back the larger buffer of a read size that has gone down since.
      begin_ = end_ = 0;
      if (capacity_ > 2 * std::max(n, readSize_)) {
        buf_.reset();
        capacity_ = 0;
      }
    }
    if (begin_ >= kFrontAfter && end_ - begin_ <= kFrontAfter / 16) {
      // A little left over far into a large buffer goes back to the front, so that a long link's
      // large read size does not walk the reads across (and keep) megabytes of pages.
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - begin_ < n || capacity_ - end_ < readSize_ / 2) makeRoom(n);
    auto got = transport_.read(std::span(buf_.get() + end_, capacity_ - end_));
    if (!got) {
      have = end_ - begin_;
      return fail(got.error());
    }
    if (*got == 0) {
      have = end_ - begin_;
      return fail(unexpectedEof());
    }
    end_ += *got;
  }
  have = end_ - begin_;
  return {};
}

Result<std::span<const std::byte>> PacketReader::next() {
  std::size_t have = 0;
  if (auto r = fill(4, have); !r) {
    if (have == 0 && r.error().Kind == ErrorKind::Eof) {
      return fail(worded("server unexpectedly closed connection", r.error()));
    }
    return fail(worded("error reading packet length: " + std::to_string(have) + " of 4", r.error()));
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | std::to_integer<std::size_t>(buf_[begin_ + i]);
  if (length > kMaxPacketLength) return fail("packet too long");
  if (length == 0) return fail("packet too short");

  if (auto r = fill(4 + length, have); !r) {
    std::size_t bodyHave = have - 4;
    std::string prefix =
        "error reading packet body: " + std::to_string(bodyHave) + " of " + std::to_string(length);
    if (bodyHave == 0) return fail(worded(prefix, r.error()));
    auto type = std::to_integer<std::uint8_t>(buf_[begin_ + 4]);
    Error e = worded(prefix, r.error());
    e.Text.insert(prefix.size() + 2, "(" + std::string(packetTypeName(type)) + ") ");
    return fail(std::move(e));
  }
  std::span<const std::byte> packet(buf_.get() + begin_ + 4, length);
  begin_ += 4 + length;
  return packet;
}

}  // namespace sftp
