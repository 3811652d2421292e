#include "http/byte_sink.h"

#include <sys/socket.h>

namespace http {

Result<void> SocketSink::write(std::string_view data) {
  const bool limited = entry_ != nullptr && sendLimit_.count() > 0;
  boost::system::error_code ec;
  while (!data.empty()) {
    // Each piece the client takes starts the limit again: it bounds a stall, not a slow reader.
    if (limited) entry_->arm(ConnectionTable::Clock::now() + sendLimit_, SHUT_RDWR);
    const std::size_t n = socket_.write_some(boost::asio::buffer(data), ec);
    if (ec) break;
    data.remove_prefix(n);
  }
  if (limited) entry_->disarm();
  if (ec) return fail("http: " + ec.message(), ErrorKind::ConnectionLost);
  return {};
}

}  // namespace http
