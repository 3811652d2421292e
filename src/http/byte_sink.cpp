#include "http/byte_sink.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace http {

Result<void> SocketSink::write(std::span<const std::string_view> pieces) {
  const bool limited = entry_ != nullptr && sendLimit_.count() > 0;
  boost::system::error_code ec;
  // One system call takes as many of the pieces as the socket has room for.
  constexpr std::size_t kGather = 8;
  std::array<boost::asio::const_buffer, kGather> buffers;
  std::size_t first = 0;      // the first piece not wholly taken
  std::size_t firstDone = 0;  // bytes of it already taken
  for (;;) {
    while (first < pieces.size() && firstDone == pieces[first].size()) {
      ++first;
      firstDone = 0;
    }
    if (first == pieces.size()) break;
    std::size_t count = 0;
    for (std::size_t i = first; i < pieces.size() && count < kGather; ++i) {
      const std::string_view p = i == first ? pieces[i].substr(firstDone) : pieces[i];
      if (!p.empty()) buffers[count++] = boost::asio::buffer(p);
    }
    // Each piece the client takes starts the limit again: it bounds a stall, not a slow reader.
    if (limited) entry_->arm(ConnectionTable::Clock::now() + sendLimit_, SHUT_RDWR);
    std::size_t n = socket_.write_some(std::span(buffers.data(), count), ec);
    if (ec) break;
    while (n > 0) {
      const std::size_t take = std::min(n, pieces[first].size() - firstDone);
      firstDone += take;
      n -= take;
      if (firstDone == pieces[first].size()) {
        ++first;
        firstDone = 0;
      }
    }
  }
  if (limited) entry_->disarm();
  if (ec) return fail("http: " + ec.message(), ErrorKind::ConnectionLost);
  return {};
}

}  // namespace http
