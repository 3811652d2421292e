#include "http/byte_sink.h"

#include <boost/asio/write.hpp>

namespace http {

Result<void> SocketSink::write(std::string_view data) {
  boost::system::error_code ec;
  boost::asio::write(socket_, boost::asio::buffer(data), ec);
  if (ec) return fail("http: " + ec.message(), ErrorKind::ConnectionLost);
  return {};
}

}  // namespace http
