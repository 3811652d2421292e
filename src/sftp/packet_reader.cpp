#include "sftp/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sftp/messages.h"

namespace sftp {
namespace {

// Room to read ahead into: a full 32768-byte DATA reply with its header, and then some.
constexpr std::size_t kInitialBuffer = 64 * 1024;

// The stream ended cleanly where more bytes were needed. Marked Eof only until it is worded.
Error unexpectedEof() { return Error("unexpected EOF", ErrorKind::Eof); }

// An error worded for the caller: a clean end is no SFTP end of data.
Error worded(std::string prefix, const Error& cause) {
  Error e = cause.wrap(prefix);
  if (e.Kind == ErrorKind::Eof) e.Kind = ErrorKind::Other;
  return e;
}

}  // namespace

Result<void> PacketReader::fill(std::size_t n, std::size_t& have) {
  while (end_ - begin_ < n) {
    if (buf_.size() - begin_ < n) {
      // Move the unread tail to the front; grow only when the packet itself does not fit.
      if (end_ > begin_) std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() < n) buf_.resize(std::max(n, kInitialBuffer));
    }
    auto got = transport_.read(std::span(buf_).subspan(end_));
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
  std::span<const std::byte> packet(buf_.data() + begin_ + 4, length);
  begin_ += 4 + length;
  return packet;
}

}  // namespace sftp
