#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.h"
#include "sftp/transport.h"

namespace sftp {

// Cuts the byte stream from the server into packets. Reads ahead into one buffer that grows
// only as far as the largest packet needs (at most kMaxPacketLength plus its length field), so
// a DATA payload can be handed on from here without another copy.
// Does not take ownership of the transport; it must outlive the reader.
class PacketReader {
 public:
  explicit PacketReader(Transport& transport) : transport_(transport) {}

  // The next packet from its type byte on. The view stays valid until the next call.
  // Errors: "error reading packet length: %d of 4: %w", "error reading packet body: %d of %d: %w"
  // (with "(%s) " naming the type before %w when part of the body arrived), "packet too long",
  // "packet too short", and "server unexpectedly closed connection: unexpected EOF" when the
  // stream ends cleanly between packets.
  Result<std::span<const std::byte>> next();

  // What has been read and not handed out: after "packet too long", the bytes that began it.
  [[nodiscard]] std::span<const std::byte> unread() const { return std::span(buf_).subspan(begin_, end_ - begin_); }

 private:
  // Reads until at least n bytes from begin_ are buffered; returns how many are buffered when the
  // stream ended or broke first, with that cause.
  Result<void> fill(std::size_t n, std::size_t& have);

  Transport& transport_;
  std::vector<std::byte> buf_;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte read
};

}  // namespace sftp
