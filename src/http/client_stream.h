#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>

#include "base/error.h"
#include "http/body_reader.h"
#include "http/byte_sink.h"
#include "http/connection_table.h"

namespace http {

// A client's connection as the connection loop reads requests from it and writes replies to it:
// plain TCP, or TLS over it. Reads follow the stall limit; the time limits of the connection's
// entry (armed by the loop) hold for every read and write, also inside TLS.
class ClientStream {
 public:
  virtual ~ClientStream() = default;

  // Reads at least one byte into buffer, blocking; 0 with ec set when it fails or the client
  // ended its side (asio's eof, also for TLS without the closing alert).
  virtual std::size_t readSome(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) = 0;
  // Blocks until a byte of a request can be read. TLS cannot tell without reading, so it may read
  // bytes into buffer, which the request reader then takes first.
  virtual void awaitData(boost::beast::flat_buffer& buffer, boost::system::error_code& ec) = 0;
  // Where replies go; writes are under the send limit.
  virtual ByteSink& sink() = 0;
  // Returns once every byte written to the sink has gone to the socket (TLS may send them on a
  // thread of its own); its failure, if sending failed.
  virtual Result<void> flush() = 0;
  // Zero: reads without a limit of their own (the header's deadline is armed outside).
  virtual void limitStalls(std::chrono::seconds limit) = 0;
  // Ends our sending side without waiting for the client: TLS first sends its closing alert (if
  // the socket takes it at once), so that a reply read to the close is known to be whole. False
  // when the socket could not be shut (the client is gone).
  virtual bool closeSending() = 0;

  // Beast's SyncReadStream: reads into the first buffer with room.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0) return readSome(buffer, ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A plain TCP connection. Does not take ownership; the socket and the entry must outlive it.
class PlainStream final : public ClientStream {
 public:
  PlainStream(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry, std::chrono::seconds sendLimit)
      : socket_(socket), reads_(socket, entry), sink_(socket, &entry, sendLimit) {}

  std::size_t readSome(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    return reads_.read_some(buffer, ec);
  }
  void awaitData(boost::beast::flat_buffer&, boost::system::error_code& ec) override {
    socket_.wait(boost::asio::ip::tcp::socket::wait_read, ec);
  }
  ByteSink& sink() override { return sink_; }
  Result<void> flush() override { return {}; }  // the sink writes through
  void limitStalls(std::chrono::seconds limit) override { reads_.limitStalls(limit); }
  bool closeSending() override {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    return !ec;
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  StallLimitedSocket reads_;
  SocketSink sink_;
};

}  // namespace http
