#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace sftp {

// The byte stream an SFTP client runs over: an SSH channel in the service, a scripted peer in tests.
class Transport {
 public:
  virtual ~Transport() = default;

  // Reads what has arrived, at most buf.size() bytes, waiting for at least one.
  // 0 means the peer has ended its side; an error means the stream broke.
  virtual Result<std::size_t> read(std::span<std::byte> buf) = 0;

  // Writes all of data or fails.
  virtual Result<void> write(std::span<const std::byte> data) = 0;

  // Tells the peer that nothing more will be written.
  virtual void sendEof() = 0;
};

}  // namespace sftp
