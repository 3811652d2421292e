#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <span>
#include <string_view>

#include "base/error.h"
#include "http/connection_table.h"

namespace http {

// Where the bytes of a reply go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Takes all of the pieces, in order, or fails with ErrorKind::ConnectionLost when the peer
  // has gone. Pieces go out together, so a large body need not be copied behind its head first.
  virtual Result<void> write(std::span<const std::string_view> pieces) = 0;

  Result<void> write(std::string_view data) { return write(std::span(&data, 1)); }
};

// A client's socket. Does not take ownership; the socket (and the entry) must outlive the sink.
// With a send limit, a client that takes no byte for that long has its connection shut down
// through its entry in the connection table, which fails the write.
class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry* entry = nullptr,
                      std::chrono::seconds sendLimit = {})
      : socket_(socket), entry_(entry), sendLimit_(sendLimit) {}

  using ByteSink::write;
  Result<void> write(std::span<const std::string_view> pieces) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
  ConnectionTable::Entry* entry_;
  std::chrono::seconds sendLimit_;
};

}  // namespace http
