/*
 * Opens the listening sockets for a textual address and classifies accept errors. openListeners()
 * splits off the port, then either opens one socket for every interface or has resolve() look the
 * host up and calls listenOn() for each address found. The Absent flag of a failure steers what
 * happens next: an address this machine lacks is skipped or replaced by IPv4, while other failures
 * end the whole call.
 */
#include "http/listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The addresses host stands for, in the resolver's order, each once.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, unsigned short port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type and protocol keeps the resolver from listing an address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  // For EAI_SYSTEM the real reason is in errno; other codes have their own text.
  if (rc != 0) return fail("lookup " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    // The length check keeps the copy below within the endpoint's storage.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_in6)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    // Binding a repeated address with the same fixed port would fail as in use, and
    // openListeners() would then give up altogether.
    if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) return fail("lookup " + host + ": no IPv4 or IPv6 address");
  return endpoints;
}

// What went wrong when opening one listener, and whether the address is one this machine lacks.
struct OpenFailure {
  std::string Text;
  bool Absent = false;
};

std::expected<tcp::acceptor, OpenFailure> listenOn(asio::io_context& ctx, const tcp::endpoint& endpoint,
                                                   bool dualStack) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(ctx);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(OpenFailure{"socket: " + ec.message(), ec == asio::error::address_family_not_supported});
  // Lets the IPv6 socket take IPv4 clients as well. Like the option below, it has to be set before
  // bind to take effect.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Allows a restarted server to bind while old connections on the port are still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(OpenFailure{"bind: " + ec.message(), ec == boost::system::errc::address_not_available});
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(OpenFailure{"listen: " + ec.message()});
  return acceptor;
}

}  // namespace

// The brackets keep the address's own colons apart from the one before the port, as in "[::1]:80".
std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  // ENFILE, a full system-wide file table, has no name in asio::error and is compared by number;
  // no_descriptors covers the limit per process.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec.value() == ENFILE;
}

Result<Listeners> openListeners(asio::io_context& ctx, const std::string& address) {
  // The last colon splits, so "[::1]:80" gives host "[::1]" and port "80". Text without a colon is
  // taken as a port alone, with an empty host.
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  unsigned short portNumber = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // Rejects trailing characters as well as numbers that do not fit: 65536 is out of range for
  // unsigned short. Port 0 passes and lets the system choose.
  if (port.empty() || perr != std::errc() || end != port.data() + port.size()) {
    return fail("listen tcp " + address + ": address " + port + ": invalid port");
  }
  // The resolver expects "::1", not "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  Listeners listeners;
  if (host.empty()) {
    auto any = listenOn(ctx, tcp::endpoint(tcp::v6(), portNumber), true);
    // Falls back to IPv4 only when IPv6 is absent; a port already in use is reported, not retried.
    if (!any && any.error().Absent) any = listenOn(ctx, tcp::endpoint(tcp::v4(), portNumber), false);
    if (!any) return fail("listen tcp " + address + ": " + any.error().Text);
    listeners.Acceptors.push_back(std::move(*any));
    return listeners;
  }

  auto endpoints = resolve(host, portNumber);
  if (!endpoints) return fail("listen tcp " + address + ": " + endpoints.error().Text);
  std::string firstFailure;
  for (const tcp::endpoint& endpoint : *endpoints) {
    auto acceptor = listenOn(ctx, endpoint, false);
    if (acceptor) {
      listeners.Acceptors.push_back(std::move(*acceptor));
      continue;
    }
    // A literal address needs no repeating; a name's addresses are named.
    const bool literal = endpoints->size() == 1 && endpoint.address().to_string() == host;
    const std::string failure = (literal ? "" : endpointText(endpoint) + ": ") + acceptor.error().Text;
    // Returning here destroys listeners, which closes the sockets opened for earlier addresses.
    if (!acceptor.error().Absent) return fail("listen tcp " + address + ": " + failure);
    // Kept for the error below, should every address turn out to be absent.
    if (firstFailure.empty()) firstFailure = failure;
    listeners.Skipped.push_back(failure);
  }
  if (listeners.Acceptors.empty()) return fail("listen tcp " + address + ": " + firstFailure);
  return listeners;
}

}  // namespace http
