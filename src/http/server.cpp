#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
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
// How long a thread that served a connection waits for the next one: long enough for a client
// that sends request after request on new connections.
constexpr std::chrono::milliseconds kThreadLinger{1000};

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

// The client's address as people write it: an IPv4 client of the dual-stack listener without
// its "::ffff:" form.
std::string clientAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "-";
  const auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The query with the values of the given keys written as ***.
std::string maskedQuery(std::string_view query, const std::vector<std::string>& keys) {
  std::string out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const auto key = unescape(pair.substr(0, eq), true);
    if (!out.empty()) out += '&';
    if (eq != std::string_view::npos && key && std::find(keys.begin(), keys.end(), *key) != keys.end()) {
      out.append(pair.substr(0, eq)).append("=***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Waits, under the limits, until a request begins: false when the connection should close (the
// client went, the limit passed, or the server is stopping).
bool awaitRequest(tcp::socket& socket, const beast::flat_buffer& buffer, ConnectionTable& table,
                  ConnectionTable::Entry& entry, std::chrono::seconds limit) {
  if (buffer.size() > 0) return true;  // the next request is already here
  if (limit.count() > 0) entry.arm(ConnectionTable::Clock::now() + limit, SHUT_RD);
  entry.setIdle(true);
  boost::system::error_code ec;
  if (!table.stopping()) socket.wait(tcp::socket::wait_read, ec);
  entry.setIdle(false);
  entry.disarm();
  return !ec && !entry.expired() && !table.stopping();
}

// Reads one request's header, drains its body, and fills r. False when the connection is done;
// a malformed request has been answered by then, and so has one too slow in coming (408).
bool readRequest(tcp::socket& socket, beast::flat_buffer& buffer, Request& r, bool& keepAlive, bool& http11,
                 ConnectionTable::Entry& entry, ConnectionTable::Clock::time_point deadline, bool limited) {
  beast::http::request_parser<beast::http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  beast::error_code ec;
  if (limited) entry.arm(deadline, SHUT_RD);
  beast::http::read_header(socket, buffer, parser, ec);
  if (entry.expired()) {
    sendPlain(socket, "408 Request Timeout");
    return false;
  }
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
  r.RawPath = std::string(target.substr(0, q));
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
        if (entry.expired()) {
          sendPlain(socket, "408 Request Timeout");
        } else if (isParseError(ec)) {
          sendPlain(socket, "400 Bad Request");
        }
        return false;
      }
    }
  }
  entry.disarm();
  return true;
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

// Answers a connection past the cap and closes it, from the accepting thread: the reply fits in
// an empty socket buffer, so nothing here waits on the client.
void refuse(tcp::socket& socket) {
  static constexpr std::string_view kBody = "{\"message\":\"Too many connections\",\"success\":false}\n";
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBody);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // What the client sent already is read away, so that closing does not reset the connection
  // before the reply is read.
  char sink[4096];
  while (socket.read_some(asio::buffer(sink), ec) > 0) {
  }
  socket.close(ec);
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)), connections_(options_.MaxConnections), threads_(kThreadLinger) {}

void Server::stop() {
  connections_.closeIdle();
  threads_.stop();
  // Ends the accept that the serving thread is blocked in.
  if (const int fd = listener_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Server::drain(std::chrono::steady_clock::duration timeout) {
  if (connections_.waitEmpty(ConnectionTable::Clock::now() + timeout)) return true;
  connections_.closeAll();
  // Their threads notice at their next read or write; one still waiting on its SFTP server is
  // left to the process's exit.
  connections_.waitEmpty(ConnectionTable::Clock::now() + std::chrono::seconds(2));
  return false;
}

void Server::logAccess(const std::string& client, const Request& r, int status, std::uint64_t bytes,
                       std::chrono::steady_clock::time_point start) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string target = r.RawPath;
  if (!r.RawQuery.empty()) target += "?" + maskedQuery(r.RawQuery, options_.MaskedQueryKeys);
  logLine(client + " " + r.Method + " " + target + " " + std::to_string(status) + " " + std::to_string(bytes) + " " +
          std::to_string(ms.count()) + "ms");
}

void Server::serveConnection(tcp::socket socket, ConnectionTable::Entry* entry, const Handler& handler) {
  const std::string client = options_.AccessLog ? clientAddress(socket) : std::string();
  try {
    beast::flat_buffer buffer;
    Request request;
    SocketSink sink(socket, entry, options_.SendTimeout);
    const bool headerLimited = options_.HeaderTimeout.count() > 0;
    for (bool first = true;; first = false) {
      // The first request's header must be complete within the limit of the connection's start;
      // a later one within the limit of its first byte, after an idle wait of its own.
      auto deadline = ConnectionTable::Clock::now() + options_.HeaderTimeout;
      if (!awaitRequest(socket, buffer, connections_, *entry, first ? options_.HeaderTimeout : options_.IdleTimeout)) {
        if (first && entry->expired() && !connections_.stopping()) sendPlain(socket, "408 Request Timeout");
        break;
      }
      if (!first) deadline = ConnectionTable::Clock::now() + options_.HeaderTimeout;
      bool keepAlive = false;
      bool http11 = true;
      if (!readRequest(socket, buffer, request, keepAlive, http11, *entry, deadline, headerLimited)) break;
      const auto start = std::chrono::steady_clock::now();
      ConnectionWriter writer(sink, request.Method, http11, keepAlive && !connections_.stopping());
      handler(writer, request);
      const bool again = writer.finish();
      if (options_.AccessLog) logAccess(client, request, writer.status(), writer.bodyBytesSent(), start);
      if (!again || connections_.stopping()) break;
    }
  } catch (const std::exception& e) {
    logLine("http: panic serving " + clientAddress(socket) + ": " + e.what());
  }
  connections_.remove(*entry);
  delete entry;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

std::optional<Error> Server::listenAndServe(const std::string& address, Handler handler) {
  // Shared with every connection thread: a request served after this returns still has it.
  const auto shared = std::make_shared<const Handler>(std::move(handler));
  auto acceptor = openListener(ctx_, address);
  if (!acceptor) return acceptor.error();
  listener_.store(acceptor->native_handle());
  if (connections_.stopping()) return std::nullopt;

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(ctx_);
    acceptor->accept(socket, ec);
    if (connections_.stopping()) {
      listener_.store(-1);
      return std::nullopt;
    }
    if (ec) {
      if (!temporaryAcceptError(ec)) return Error("accept tcp " + address + ": " + ec.message());
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto entry = std::make_unique<ConnectionTable::Entry>();
    if (!connections_.add(*entry, socket.native_handle())) {
      refuse(socket);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      threads_.run([this, s = std::move(socket), e = entry.get(), shared]() mutable {
        serveConnection(std::move(s), e, *shared);
      });
      entry.release();  // the connection's thread owns it now
    } catch (const std::system_error& e) {
      connections_.remove(*entry);
      logLine(std::string("http: cannot start a connection thread: ") + e.what());
    }
  }
}

}  // namespace http
