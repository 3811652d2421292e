#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "http/access_log.h"
#include "http/body_reader.h"
#include "http/byte_sink.h"
#include "http/client_stream.h"
#include "http/connection_writer.h"
#include "http/listener.h"
#include "http/replies.h"
#include "http/request_id.h"
#include "http/request_reader.h"
#include "http/tls_stream.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How long a thread that served a connection waits for the next one: long enough for a client
// that sends request after request on new connections.
constexpr std::chrono::milliseconds kThreadLinger{1000};

// Waits, under the limits, until a request begins: false when the connection should close (the
// client went, the limit passed, the server is stopping, or it was closed to make room). The
// first wait counts from the connection's start (opened), a later one from now.
bool awaitRequest(ClientStream& stream, beast::flat_buffer& buffer, ConnectionTable& table,
                  ConnectionTable::Entry& entry, std::chrono::seconds limit, bool first,
                  ConnectionTable::Clock::time_point opened) {
  if (buffer.size() > 0) return true;  // the next request is already here
  const auto now = ConnectionTable::Clock::now();
  if (!(first ? entry.setPhase(ConnectionTable::Entry::Phase::Idle)
              : entry.setPhase(ConnectionTable::Entry::Phase::Idle, now))) {
    return false;
  }
  if (limit.count() > 0) entry.arm((first ? opened : now) + limit, SHUT_RD);
  boost::system::error_code ec;
  if (!table.stopping()) stream.awaitData(buffer, ec);
  entry.disarm();
  return !ec && !entry.expired() && !table.stopping();
}

// Answers a request the server will not serve with its status, when it has one, and closes.
void refuseRequest(ClientStream& stream, tcp::socket& socket, ConnectionTable::Entry& entry, int status) {
  if (status == 0) return;
  const auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  sendPlain(stream.sink(), std::to_string(status) + " " + std::string(reason));
  lingerClose(stream, socket, entry);
}

}  // namespace

// A connection accepted and registered, owned by the job that serves it.
struct Server::Connection {
  tcp::socket Socket;
  // Declared after the socket: unregistered before the socket closes, also when the job is
  // dropped without running.
  ConnectionTable::Registration Entry;
};

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      connections_(options_.MaxConnections, options_.MaxConnectionsPerClient),
      threads_(kThreadLinger),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Server::~Server() {
  stop();
  drain();
  threads_.join();
  if (wake_ >= 0) ::close(wake_);
}

void Server::stop() {
  connections_.closeIdle();
  threads_.stop();
  if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
}

bool Server::drain() {
  if (connections_.waitEmpty(ConnectionTable::Clock::now() + options_.DrainTimeout)) return true;
  connections_.closeAll();
  // Their threads notice at their next read or write.
  connections_.waitEmpty(ConnectionTable::Clock::now() + std::chrono::seconds(2));
  return false;
}

void Server::pause(std::chrono::milliseconds time) {
  pollfd woken{wake_, POLLIN, 0};
  (void)::poll(&woken, 1, static_cast<int>(time.count()));
}

std::unique_ptr<ClientStream> Server::openStream(tcp::socket& socket, ConnectionTable::Entry& entry,
                                                 ConnectionTable::Clock::time_point opened) {
  if (options_.Tls == nullptr) return std::make_unique<PlainStream>(socket, entry, options_.SendTimeout);
  auto tls = std::make_unique<TlsStream>(socket, entry, options_.SendTimeout, options_.Tls->current());
  // The handshake is part of the first request's header: under its limit, from the start.
  if (options_.HeaderTimeout.count() > 0) entry.arm(opened + options_.HeaderTimeout, SHUT_RDWR);
  const auto shaken = tls->handshake();
  entry.disarm();
  // A client that is not one of TLS (or not of the versions offered), or one that went.
  if (!shaken) return nullptr;
  return tls;
}

void Server::serveConnection(Connection& connection) {
  tcp::socket& socket = connection.Socket;
  ConnectionTable::Entry& entry = *connection.Entry;
  const auto opened = ConnectionTable::Clock::now();
  const std::string peer = clientAddress(socket);
  bool evicted = false;  // closed in its header to make room: answered as a refused connection
  std::unique_ptr<ClientStream> stream;
  try {
    stream = openStream(socket, entry, opened);
    if (stream) evicted = serveRequests(*stream, socket, entry, opened, peer);
  } catch (const std::exception& e) {
    logRecord({.Level = LogLevel::Error,
               .Message = "http: panic serving " + peer + ": " + quoted(e.what()),
               .Fields = {{"client", peer}, {"error", e.what()}}});
  }
  // A TLS client could not read the plain refusal.
  const bool refuse = evicted && options_.Tls == nullptr;
  // Ended while still registered: what is still being sent stays under the send limit.
  if (stream && !refuse) stream->closeSending();
  // Unregistered before the socket closes or goes to the closer, which may close it at once.
  connection.Entry.reset();
  if (refuse) {
    refuseConnection(socket, options_.RefusalBody, refused_);
    return;
  }
  boost::system::error_code ec;
  if (!stream) socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

bool Server::serveRequests(ClientStream& stream, tcp::socket& socket, ConnectionTable::Entry& entry,
                           ConnectionTable::Clock::time_point opened, const std::string& peer) {
  const bool headerLimited = options_.HeaderTimeout.count() > 0;
  beast::flat_buffer buffer(kHeaderLimit);
  Request request;
  for (bool first = true;; first = false) {
    stream.limitStalls({});
    // The first request's header must be complete within the limit of the connection's start;
    // a later one within the limit of its first byte, after an idle wait of its own.
    auto deadline = opened + options_.HeaderTimeout;
    const std::chrono::seconds waitLimit = first ? options_.HeaderTimeout : options_.IdleTimeout;
    if (!awaitRequest(stream, buffer, connections_, entry, waitLimit, first, opened)) {
      // Closed to make room before a byte of a request came: closed without a word, as idle.
      if (first && entry.expired() && !entry.evicted() && !connections_.stopping()) {
        sendPlain(stream.sink(), "408 Request Timeout");
      }
      break;
    }
    if (!first) deadline = ConnectionTable::Clock::now() + options_.HeaderTimeout;
    if (!(first ? entry.setPhase(ConnectionTable::Entry::Phase::Header)
                : entry.setPhase(ConnectionTable::Entry::Phase::Header, ConnectionTable::Clock::now()))) {
      return true;
    }
    if (headerLimited) entry.arm(deadline, SHUT_RD);
    RequestReader reader(stream, buffer);
    auto read = reader.readHead(request);
    if (!read || !entry.setPhase(ConnectionTable::Entry::Phase::Serving)) {
      if (entry.evicted()) return true;
      refuseRequest(stream, socket, entry, entry.expired() ? 408 : read.error().Status);
      return false;
    }
    entry.disarm();
    // The body is the handler's to read, each read under the stall limit.
    stream.limitStalls(options_.SendTimeout);
    request.Client = options_.Proxies.clientOf(peer, request);
    // Every line logged while the request is served, on this thread or one it starts, names it.
    const LogScope logScope({.RequestId = requestIdOf(request, options_.Proxies.trusts(peer))});
    const auto start = std::chrono::steady_clock::now();
    const ConnectionWriter* replying = nullptr;
    BodyReader body(reader, stream.sink(),
                    [&replying] { return replying != nullptr && replying->status() != 0; });
    ConnectionWriter writer(stream.sink(), request.Method, reader.http11(),
                            reader.keepAlive() && !connections_.stopping(),
                            [&body] { return body.rest() != BodyReader<ClientStream>::Rest::Close; });
    replying = &writer;
    writer.nameRequest(LogContext::current().RequestId);
    request.Body = &body;
    handler_(writer, request);
    request.Body = nullptr;
    const bool finished = writer.finish();
    // Out before anything else is armed: the time limits of what follows are the loop's again.
    const bool sent = stream.flush().has_value();
    const bool again = finished && sent;
    if (options_.AccessLog) {
      logRecord(accessRecord(request.Client, request, writer.status(), writer.bodyBytesSent(), start,
                             options_.MaskedQueryKeys, writer.failure(), writer.principal()));
    }
    if (options_.OnRequest) {
      options_.OnRequest(request, writer.status(), writer.principal(), writer.bodyBytesSent(),
                         std::chrono::steady_clock::now() - start);
    }
    // What the handler left of the body: a little is dropped for the next request; more, or
    // what cannot be found the end of, is left to the close, after which the client reads the reply.
    const auto rest = body.rest();
    if (rest == BodyReader<ClientStream>::Rest::Close ||
        (rest == BodyReader<ClientStream>::Rest::Drop && (!again || !body.dropRest()))) {
      lingerClose(stream, socket, entry);
      break;
    }
    if (!again || connections_.stopping()) break;
  }
  return false;
}

std::optional<boost::system::error_code> Server::acceptOne(tcp::acceptor& acceptor,
                                                           std::chrono::milliseconds& backoff) {
  boost::system::error_code ec;
  tcp::socket socket(ctx_);
  acceptor.accept(socket, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || connections_.stopping()) return std::nullopt;
  if (ec) {
    if (!temporaryAcceptError(ec)) return ec;
    backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    logRecord({.Level = LogLevel::Warning,
               .Message = "http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) +
                          "ms",
               .Fields = {{"error", ec.message()}}});
    pause(backoff);
    return std::nullopt;
  }
  backoff = std::chrono::milliseconds(0);
  std::string client;  // empty: not capped
  if (options_.MaxConnectionsPerClient > 0) {
    client = clientAddress(socket);
    // Behind a proxy every connection comes from the proxy.
    if (client == "-" || options_.Proxies.trusts(client)) client.clear();
  }
  auto entry = connections_.add(socket.native_handle(), std::move(client));
  if (!entry) {
    if (options_.Tls == nullptr) {
      refuseConnection(socket, options_.RefusalBody, refused_);
    } else {
      // A TLS client could not read the plain refusal: closed without a word, gently all the same.
      if (const int fd = socket.release(ec); !ec) refused_.add(fd, {});
    }
    return std::nullopt;
  }
  socket.set_option(tcp::no_delay(true), ec);
  try {
    threads_.run([this, connection = Connection{std::move(socket), std::move(entry)}]() mutable {
      serveConnection(connection);
    });
  } catch (const std::system_error& e) {
    // The job, and with it the connection, is gone: unregistered and closed.
    logRecord({.Level = LogLevel::Error,
               .Message = std::string("http: cannot start a connection thread: ") + e.what(),
               .Fields = {{"error", e.what()}}});
  }
  return std::nullopt;
}

std::optional<Error> Server::listenAndServe(const std::string& address, Handler handler) {
  handler_ = std::move(handler);
  auto failure = serve(address);
  if (!failure) return std::nullopt;
  stop();
  drain();
  threads_.join();
  return failure;
}

std::optional<Error> Server::serve(const std::string& address) {
  if (wake_ < 0) return Error(std::string("listen tcp ") + address + ": eventfd: " + std::strerror(errno));
  auto listeners = openListeners(ctx_, address);
  if (!listeners) return listeners.error();
  for (const std::string& skipped : listeners->Skipped) {
    logRecord({.Level = LogLevel::Warning,
               .Message = "http: not listening on " + skipped + " (" + address + ")",
               .Fields = {{"setting", "LISTEN_ADDRESS"}, {"address", skipped}}});
  }
  std::vector<pollfd> waits{{wake_, POLLIN, 0}};
  std::vector<std::string> names;  // for the error of a listener that fails
  for (tcp::acceptor& acceptor : listeners->Acceptors) {
    boost::system::error_code ec;
    // A connection that is gone again by the time of the accept must not block the others.
    acceptor.non_blocking(true, ec);
    if (ec) return Error("listen tcp " + address + ": " + ec.message());
    waits.push_back({acceptor.native_handle(), POLLIN, 0});
    const auto local = acceptor.local_endpoint(ec);
    names.push_back(listeners->Acceptors.size() == 1 || ec ? address : endpointText(local));
  }

  std::optional<Error> failure;
  auto backoff = std::chrono::milliseconds(0);
  while (!failure && !connections_.stopping()) {
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = Error("accept tcp " + address + ": poll: " + std::strerror(errno));
      break;
    }
    for (std::size_t i = 1; i < waits.size() && !failure && !connections_.stopping(); ++i) {
      if (waits[i].revents == 0) continue;
      if (const auto error = acceptOne(listeners->Acceptors[i - 1], backoff)) {
        failure = Error("accept tcp " + names[i - 1] + ": " + error->message());
      }
    }
  }
  if (failure) {
    // The listeners close as this returns; the caller drains before it reports.
    logRecord({.Level = LogLevel::Error,
               .Message = "http: " + failure->Text + "; no new connections; finishing the requests in flight (at most " +
                          std::to_string(options_.DrainTimeout.count()) + " s)",
               .Fields = {{"error", failure->Text}}});
  }
  return failure;
}

}  // namespace http
