#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/error.h"

namespace http {

// Where the bytes of a reply go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Takes all of data, or fails with ErrorKind::ConnectionLost when the peer has gone.
  virtual Result<void> write(std::string_view data) = 0;
};

// A client's socket. Does not take ownership; the socket must outlive the sink.
class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  Result<void> write(std::string_view data) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

}  // namespace http
