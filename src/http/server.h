#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/connection_table.h"
#include "http/refusal_closer.h"
#include "http/response_writer.h"
#include "http/thread_cache.h"
#include "http/tls_certificates.h"
#include "http/trusted_proxies.h"

namespace http {

class ClientStream;

struct ServerOptions {
  // A request's header block (from the connection's start, or from the first byte of a later
  // request), a keep-alive connection between requests, a client that stalls: takes no byte of a
  // reply, or sends no byte of a request body being read, for that long. Zero: no limit.
  std::chrono::seconds HeaderTimeout{0};
  std::chrono::seconds IdleTimeout{0};
  std::chrono::seconds SendTimeout{0};
  std::int64_t MaxConnections = 0;  // open client connections; 0: no limit
  // Open connections from one client address (a trusted proxy has none); 0: no limit.
  std::int64_t MaxConnectionsPerClient = 0;
  // The body (JSON) of the 503 that a connection past either cap gets, as does one closed in its
  // header to make room under pressure; the service words it.
  std::string RefusalBody = "{\"message\":\"Too many connections\",\"success\":false}";
  bool AccessLog = false;           // one log line per request
  std::vector<std::string> MaskedQueryKeys;  // query values the access log writes as ***
  TrustedProxies Proxies;  // peers whose X-Forwarded-For names the client
  // Called after each request with the status, the name of the key it ran as ("": none), the body
  // bytes sent and the time from the end of its header to the end of its reply; none: nothing is called.
  std::function<void(const Request&, int, std::string_view, std::uint64_t, std::chrono::steady_clock::duration)>
      OnRequest;
  // How long the requests in flight may take to finish once the server stops or a listener
  // fails; zero: their connections are shut down at once.
  std::chrono::seconds DrainTimeout{0};
  // Set: every connection speaks TLS with the pair in force when it opened, and nothing else;
  // not owned, must outlive the server. None: plain HTTP.
  TlsCertificates* Tls = nullptr;
};

// An HTTP/1.1 server with a thread per connection; a thread that served one waits a moment for
// the next connection before it ends. The server owns everything its connection threads use (the
// handler, the sockets' I/O service, the connection table) and does not go before they have ended.
class Server {
 public:
  explicit Server(ServerOptions options);
  // Stops, drains, and waits until every connection thread has ended (see drain for one that is
  // blocked on something else than its client). Not while listenAndServe runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on address (see openListeners: "host:port", a host name listens on each of its
  // addresses) and serves each connection on a thread of its own with handler, which the server
  // keeps until its last connection thread has ended. Called once. Returns none once stop() was
  // called (the caller then drains), or the error when listening fails or a listener fails for
  // good; then it has stopped and drained first, and waited until every connection thread has
  // ended.
  std::optional<Error> listenAndServe(const std::string& address, Handler handler);

  // Stops accepting and closes the connections that wait for a request; the others may finish
  // the request they are serving and are closed after it. Safe from any thread.
  void stop();

  // After stop: waits until every connection has closed or the drain time is up, then shuts down
  // the sockets of those left and gives them a moment to close. True when all had finished on
  // their own. A thread blocked on its client then fails its read or write at once; one that
  // waits for something else (a reply from a remote server) is left running, and the destructor
  // waits for it: until that wait ends by the remote side's reply, failure or time limit.
  bool drain();

  // stop() was called, or a listener failed.
  [[nodiscard]] bool stopping() const { return connections_.stopping(); }

  // Client connections open now, those refused at a cap since the start, and those closed while
  // waiting to make room for new ones.
  [[nodiscard]] std::int64_t openConnections() { return connections_.open(); }
  [[nodiscard]] std::uint64_t refusedConnections() const { return connections_.refused(); }
  [[nodiscard]] std::uint64_t evictedConnections() const { return connections_.evicted(); }

 private:
  struct Connection;
  // Listens and accepts until stop() or a failure, which it returns.
  std::optional<Error> serve(const std::string& address);
  void serveConnection(Connection& connection);
  // The connection's stream: plain, or TLS once its handshake is done (none when it failed), the
  // handshake under the header's limit from opened.
  std::unique_ptr<ClientStream> openStream(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry,
                                           ConnectionTable::Clock::time_point opened);
  // Serves requests on stream until the connection should close; true when it was closed in a
  // request's header to make room (answered as a refused connection).
  bool serveRequests(ClientStream& stream, boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry,
                     ConnectionTable::Clock::time_point opened, const std::string& peer);
  // Accepts one connection from acceptor and hands it to a thread; the error when the listener
  // failed for good.
  std::optional<boost::system::error_code> acceptOne(boost::asio::ip::tcp::acceptor& acceptor,
                                                     std::chrono::milliseconds& backoff);
  // Waits until woken by stop() or the time is up.
  void pause(std::chrono::milliseconds time);

  // Declared first, destroyed last: the sockets of connections belong to it.
  boost::asio::io_context ctx_;
  const ServerOptions options_;
  Handler handler_;  // set by listenAndServe before the first connection
  ConnectionTable connections_;
  RefusalCloser refused_;
  ThreadCache threads_;
  int wake_ = -1;  // an eventfd that stop() writes to end the wait for connections
};

}  // namespace http
