#include "http/replies.h"

#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <chrono>
#include <string>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long, and for how many bytes, a closing connection reads what the client still sends.
constexpr std::chrono::seconds kLinger{2};
constexpr std::size_t kLingerBytes = 1 << 20;

}  // namespace

void sendPlain(ByteSink& sink, std::string_view statusLine) {
  const std::string body(statusLine.substr(statusLine.find(' ') + 1));
  const std::string reply = "HTTP/1.1 " + std::string(statusLine) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)sink.write(reply);
}

void lingerClose(ClientStream& stream, tcp::socket& socket, ConnectionTable::Entry& entry) {
  if (!stream.closeSending() || entry.expired()) return;
  boost::system::error_code ec;
  entry.arm(ConnectionTable::Clock::now() + kLinger, SHUT_RD);
  char sink[16384];
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    const std::size_t n = socket.read_some(asio::buffer(sink), ec);
    if (ec) break;
    dropped += n;
  }
  entry.disarm();
}

void refuseConnection(tcp::socket& socket, std::string_view body, RefusalCloser& closer) {
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size() + 1) + "\r\nConnection: close\r\n\r\n" + std::string(body) +
                            "\n";
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (!ec) closer.add(fd, reply);
}

}  // namespace http
