#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "http/body_reader.h"
#include "http/byte_sink.h"
#include "http/client_stream.h"
#include "http/connection_table.h"

namespace http {

// The socket under Asio's TLS stream. Asio hands over one record (16 KiB at most) at a time;
// writes are gathered here and go out in large pieces through flush, so that a download takes
// a system call per batch rather than per record. Reads follow the stall limit, and send what is
// gathered first (the handshake's replies). Does not take ownership; the socket must outlive it.
class TlsTransport {
 public:
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TlsTransport(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry)
      : socket_(socket), reads_(socket, entry), direct_(socket) {}

  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  executor_type get_executor() { return socket_.get_executor(); }

  void limitStalls(std::chrono::seconds limit) { reads_.limitStalls(limit); }
  // From now on reads fail at once: ending TLS then sends its alert without waiting for the
  // client's.
  void endReads() { readsEnded_ = true; }

  // The bytes gathered so far, and sending them through sink (which then holds none).
  [[nodiscard]] std::size_t gathered() const { return out_.size(); }
  Result<void> flush(ByteSink& sink);
  // Sends what the socket takes at once and drops the rest: for the closing alert.
  void flushNow();

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer b(*it);
      out_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (readsEnded_) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (!out_.empty() && !flush(direct_)) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    return reads_.read_some(buffers, ec);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  StallLimitedSocket reads_;
  SocketSink direct_;  // under the limits the caller armed, none of its own
  std::string out_;
  bool readsEnded_ = false;
};

// A TLS connection over a client's socket, with the certificate pair it began with. A large reply
// is encrypted and sent on a thread of the stream's own while the connection's thread produces
// what follows (reading it from the SFTP server), so that the two costs overlap rather than add
// up: a write hands its bytes over and returns, unless a full batch still waits for the thread.
// Every read, and ending the connection, first waits until everything handed over has gone out;
// a failure of the sending thread is the result of the next write. Does not take ownership of
// the socket or the entry; both must outlive it.
class TlsStream final : public ClientStream {
 public:
  TlsStream(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry, std::chrono::seconds sendLimit,
            std::shared_ptr<boost::asio::ssl::context> context);
  // Ends the sending thread (what it still holds is dropped).
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The server's side of the handshake, under the limit the caller armed.
  Result<void> handshake();

  std::size_t readSome(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) override;
  void awaitData(boost::beast::flat_buffer& buffer, boost::system::error_code& ec) override;
  ByteSink& sink() override { return sink_; }
  Result<void> flush() override { return drain(); }
  void limitStalls(std::chrono::seconds limit) override { transport_.limitStalls(limit); }
  bool closeSending() override;

 private:
  class Sink final : public ByteSink {
   public:
    explicit Sink(TlsStream& stream) : stream_(stream) {}
    using ByteSink::write;
    Result<void> write(std::span<const std::string_view> pieces) override;

   private:
    TlsStream& stream_;
  };

  // Encrypts data and sends it under the send limit, on whichever thread holds the TLS state.
  Result<void> send(std::string_view data);
  // Waits until everything handed over has gone out: the TLS state is the caller's again. The
  // sending thread's failure, if it had one.
  Result<void> drain();
  void sendLoop();

  boost::asio::ip::tcp::socket& socket_;
  const std::shared_ptr<boost::asio::ssl::context> context_;  // outlives the TLS state made from it
  TlsTransport transport_;
  boost::asio::ssl::stream<TlsTransport&> tls_;
  SocketSink timed_;  // the socket under the send limit
  Sink sink_;

  std::mutex mutex_;  // guards what follows but sending_, which is the sending thread's alone
  std::condition_variable changed_;
  std::string gathered_;  // bytes handed over, not taken by the sending thread yet
  std::string sending_;   // the batch the sending thread works on
  bool busy_ = false;    // sending_ holds a batch the thread has not finished
  bool ending_ = false;
  int waiting_ = 0;  // threads other than the sending one waiting on changed_
  std::optional<Error> failure_;  // the sending thread's first failure
  std::thread sender_;  // started by the first large write
};

}  // namespace http
