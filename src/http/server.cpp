#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <thread>

#include "base/log.h"
#include "http/byte_sink.h"
#include "http/connection_writer.h"
#include "http/url.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 1 << 20;  // the largest request header block we accept

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category();
}

void sendPlain(tcp::socket& socket, std::string_view statusLine) {
  const std::string body(statusLine.substr(statusLine.find(' ') + 1));
  const std::string reply = "HTTP/1.1 " + std::string(statusLine) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(reply), ec);
}

// The path of a request target in origin form ("/a?b") or absolute form ("http://h/a?b").
std::string_view targetPath(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      const auto slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

// Reads one request's header, drains its body, and fills r. False when the connection is done;
// a malformed request has been answered by then.
bool readRequest(tcp::socket& socket, beast::flat_buffer& buffer, Request& r, bool& keepAlive, bool& http11) {
  beast::http::request_parser<beast::http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  beast::error_code ec;
  beast::http::read_header(socket, buffer, parser, ec);
  if (ec == beast::http::error::end_of_stream) return false;
  if (ec == beast::http::error::header_limit) {
    sendPlain(socket, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec) {
    if (isParseError(ec)) {
      sendPlain(socket, "400 Bad Request");
    }
    return false;
  }

  const auto& msg = parser.get();
  const std::string_view target = targetPath(msg.target());
  const auto q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  if (!path) {
    sendPlain(socket, "400 Bad Request");
    return false;
  }
  r.Method = std::string(msg.method_string());
  r.Path = std::move(*path);
  r.RawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  r.Fields.clear();
  for (const auto& field : msg) r.Fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  keepAlive = msg.keep_alive();
  http11 = msg.version() >= 11;

  if (!parser.is_done()) {
    if (beast::iequals(msg[beast::http::field::expect], "100-continue")) {
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return false;
    }
    char scratch[16384];  // request bodies are read and dropped
    while (!parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      beast::http::read(socket, buffer, parser, ec);
      if (ec == beast::http::error::need_buffer) ec = {};
      if (ec) {
        if (isParseError(ec)) sendPlain(socket, "400 Bad Request");
        return false;
      }
    }
  }
  return true;
}

void serveConnection(tcp::socket socket, const Handler& handler) {
  try {
    beast::flat_buffer buffer;
    Request request;
    SocketSink sink(socket);
    for (;;) {
      bool keepAlive = false;
      bool http11 = true;
      if (!readRequest(socket, buffer, request, keepAlive, http11)) break;
      ConnectionWriter writer(sink, request.Method, http11, keepAlive);
      handler(writer, request);
      if (!writer.finish()) break;
    }
  } catch (const std::exception& e) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    logLine("http: panic serving " + (ec ? std::string("client") : peer.address().to_string()) + ": " + e.what());
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec.value() == ENFILE;
}

Result<tcp::acceptor> openListener(asio::io_context& ctx, const std::string& address) {
  const auto colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  unsigned short portNumber = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size()) {
    return fail("listen tcp " + address + ": address " + port + ": invalid port");
  }
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), portNumber);
  } else {
    const auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail("listen tcp " + address + ": address " + host + ": " + ec.message());
    endpoint = tcp::endpoint(ip, portNumber);
  }

  tcp::acceptor acceptor(ctx);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // a machine without IPv6: all IPv4 interfaces then
    endpoint = tcp::endpoint(tcp::v4(), portNumber);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("listen tcp " + address + ": socket: " + ec.message());
  if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + address + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + address + ": listen: " + ec.message());
  return acceptor;
}

}  // namespace

Error listenAndServe(const std::string& address, const Handler& handler) {
  asio::io_context ctx;
  auto acceptor = openListener(ctx, address);
  if (!acceptor) return acceptor.error();

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(ctx);
    acceptor->accept(socket, ec);
    if (ec) {
      if (!temporaryAcceptError(ec)) return Error("accept tcp " + address + ": " + ec.message());
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    try {
      std::thread(serveConnection, std::move(socket), std::cref(handler)).detach();
    } catch (const std::system_error& e) {
      logLine(std::string("http: cannot start a connection thread: ") + e.what());
    }
  }
}

}  // namespace http
