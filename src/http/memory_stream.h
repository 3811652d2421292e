#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace http {

// A synchronous read stream over bytes in memory, handing them out in pieces of at most
// pieceSize so that a parser sees them arrive as from a socket; the end is end of file.
class MemoryStream {
 public:
  explicit MemoryStream(std::string_view bytes, std::size_t pieceSize = 1 << 20)
      : bytes_(bytes), pieceSize_(pieceSize == 0 ? 1 : pieceSize) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (bytes_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(bytes_.data(), std::min(bytes_.size(), pieceSize_)));
    bytes_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  [[nodiscard]] std::size_t left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pieceSize_;
};

}  // namespace http
