#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "http/response_writer.h"

namespace http {

// The response writer of one request on a client connection.
//
// Bytes are queued and sent in writes of about 64 KiB; everything is out when finish()
// returns. Framing: a "Content-Length" set by the handler is honoured as given. Without one, the first
// write is held back; if the handler writes nothing more, the reply gets a length header,
// otherwise it goes out chunked (or, for an HTTP/1.0 client, delimited by closing).
class ConnectionWriter final : public ResponseWriter {
 public:
  // Does not take ownership of the socket; it must outlive the writer.
  ConnectionWriter(boost::asio::ip::tcp::socket& socket, bool headRequest, bool keepAlive, bool http11);

  void writeHeader(int status) override;
  Result<void> write(std::string_view data) override;

  // Sends what is still owed after the handler returned. True when the connection may serve
  // another request: the client asked for keep-alive, every write went through and the body
  // is as long as announced.
  bool finish();

 private:
  enum class Framing { Undecided, Length, Chunked, UntilClose };

  // Bytes go out in writes of about kFlushBytes: a download's 32 KiB pieces would otherwise each
  // cost a system call and a wake-up of the client.
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  std::string head();
  // Queues bytes for the client, sending them once kFlushBytes have gathered.
  Result<void> send(std::string_view a, std::string_view b = {}, std::string_view c = {});
  Result<void> flush();
  Result<void> startStreaming();

  boost::asio::ip::tcp::socket& socket_;
  const bool headRequest_;
  bool keepAlive_;
  const bool http11_;
  int status_ = 0;
  bool headSent_ = false;
  bool broken_ = false;
  Framing framing_ = Framing::Undecided;
  std::int64_t declaredLength_ = -1;
  std::int64_t written_ = 0;
  std::string held_;  // the first write, until we know whether another follows
  std::string out_;   // bytes queued for the client
  bool holding_ = false;
};

}  // namespace http
