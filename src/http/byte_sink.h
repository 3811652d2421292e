#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>

#include "base/error.h"
#include "http/connection_table.h"

namespace http {

// Where the bytes of a reply go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Takes all of data, or fails with ErrorKind::ConnectionLost when the peer has gone.
  virtual Result<void> write(std::string_view data) = 0;
};

// A client's socket. Does not take ownership; the socket (and the entry) must outlive the sink.
// With a send limit, a client that takes no byte for that long has its connection shut down
// through its entry in the connection table, which fails the write.
class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry* entry = nullptr,
                      std::chrono::seconds sendLimit = {})
      : socket_(socket), entry_(entry), sendLimit_(sendLimit) {}

  Result<void> write(std::string_view data) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
  ConnectionTable::Entry* entry_;
  std::chrono::seconds sendLimit_;
};

}  // namespace http
