#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/connection_table.h"
#include "http/refusal_closer.h"
#include "http/response_writer.h"
#include "http/thread_cache.h"
#include "http/trusted_proxies.h"

namespace http {

struct ServerOptions {
  // A request's header block (from the connection's start, or from the first byte of a later
  // request), a keep-alive connection between requests, a client that takes no byte of a reply.
  // Zero: no limit.
  std::chrono::seconds HeaderTimeout{0};
  std::chrono::seconds IdleTimeout{0};
  std::chrono::seconds SendTimeout{0};
  std::int64_t MaxConnections = 0;  // open client connections; 0: no limit
  std::int64_t MaxConnectionsPerClient = 0;  // open connections from one client address; 0: no limit
  // The body (JSON) of the 503 that a connection past either cap gets; the service words it.
  std::string RefusalBody = "{\"message\":\"Too many connections\",\"success\":false}";
  bool AccessLog = false;           // one log line per request
  std::vector<std::string> MaskedQueryKeys;  // query values the access log writes as ***
  TrustedProxies Proxies;  // peers whose X-Forwarded-For names the client
  // Called after each request with the status, the body bytes sent and the time from the end of
  // its header to the end of its reply; none: nothing is called.
  std::function<void(const Request&, int, std::uint64_t, std::chrono::steady_clock::duration)> OnRequest;
};

// An HTTP/1.1 server with a thread per connection; a thread that served one waits a moment for
// the next connection before it ends.
class Server {
 public:
  explicit Server(ServerOptions options);

  // Listens on address ("host:port"; an empty host means every interface, IPv6 and IPv4) and
  // serves each connection on a thread of its own with handler, which the connections keep as
  // long as they need it. Returns the error when listening fails or accepting fails for good, or
  // none once stop() was called.
  std::optional<Error> listenAndServe(const std::string& address, Handler handler);

  // Stops accepting and closes the connections that wait for a request; the others may finish
  // the request they are serving and are closed after it. Safe from any thread.
  void stop();

  // After stop: waits until every connection has closed or the time is up, then shuts down
  // those left. True when all had finished on their own.
  bool drain(std::chrono::steady_clock::duration timeout);

  // Client connections open now, and those refused at a cap since the start.
  [[nodiscard]] std::int64_t openConnections() { return connections_.open(); }
  [[nodiscard]] std::uint64_t refusedConnections() const { return connections_.refused(); }

 private:
  struct Connection;
  void serveConnection(Connection& connection, const Handler& handler);

  // The sockets' I/O services: connections may still be served, and their sockets closed, after
  // listenAndServe has returned.
  boost::asio::io_context ctx_;
  const ServerOptions options_;
  ConnectionTable connections_;
  RefusalCloser refused_;
  ThreadCache threads_;
  std::atomic<int> listener_{-1};
};

}  // namespace http
