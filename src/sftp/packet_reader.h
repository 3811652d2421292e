#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "sftp/transport.h"

namespace sftp {

// Cuts the byte stream from the server into packets. Reads ahead into one buffer, so a DATA
// payload can be handed on from here without another copy. The buffer holds at least the
// packet being read (at most kMaxPacketLength plus its length field) and offers each read at
// least the read size: over a long round trip the transport sizes its flow-control window by
// what a read asks for, so a larger read size keeps more bytes in flight. The buffer's pages are
// not touched before data lands in them.
// Does not take ownership of the transport; it must outlive the reader.
class PacketReader {
 public:
  // What a read asks for unless told otherwise.
  static constexpr std::size_t kDefaultReadSize = 64 * 1024;
  // Past this offset, a partial packet of up to a sixteenth of it is moved to the buffer's front
  // before the next read: reads land in the first pages whatever the read size.
  static constexpr std::size_t kFrontAfter = 1024 * 1024;

  explicit PacketReader(Transport& transport) : transport_(transport) {}

  // The next packet from its type byte on. The view stays valid until the next call.
  // Errors: "error reading packet length: %d of 4: %w", "error reading packet body: %d of %d: %w"
  // (with "(%s) " naming the type before %w when part of the body arrived), "packet too long",
  // "packet too short", and "server unexpectedly closed connection: unexpected EOF" when the
  // stream ends cleanly between packets.
  Result<std::span<const std::byte>> next();

  // How much each read asks the transport for from now on (at least kDefaultReadSize). Going
  // back down gives the larger buffer back once what it holds has been handed out.
  void setReadSize(std::size_t bytes);

  // What has been read and not handed out: after "packet too long", the bytes that began it.
  [[nodiscard]] std::span<const std::byte> unread() const { return {buf_.get() + begin_, end_ - begin_}; }

 private:
  // Reads until at least n bytes from begin_ are buffered; returns how many are buffered when the
  // stream ended or broke first, with that cause.
  Result<void> fill(std::size_t n, std::size_t& have);
  // Makes room for n bytes from begin_ and a read of the read size, moving or reallocating.
  void makeRoom(std::size_t n);

  Transport& transport_;
  std::unique_ptr<std::byte[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte read
  std::size_t readSize_ = kDefaultReadSize;
};

}  // namespace sftp
