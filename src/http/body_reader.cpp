#include "http/body_reader.h"

#include <boost/beast/http/error.hpp>

namespace http {

Error bodyReadError(const boost::system::error_code& ec) {
  namespace bh = boost::beast::http;
  if (ec == boost::asio::error::timed_out) {
    return Error("http: the client sent no byte of the request body within the time limit", ErrorKind::TimedOut);
  }
  if (ec == bh::error::partial_message || ec == bh::error::end_of_stream || ec == boost::asio::error::eof) {
    return Error("http: the connection ended before the request body did", ErrorKind::ConnectionLost);
  }
  if (ec.category() == bh::make_error_code(bh::error::bad_chunk).category()) {
    return Error("http: the request body's chunked framing is broken (" + ec.message() + ")");
  }
  return Error("http: reading the request body: " + ec.message(), ErrorKind::ConnectionLost);
}

}  // namespace http
