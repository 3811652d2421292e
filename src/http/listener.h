#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "base/error.h"

namespace http {

struct Listeners {
  std::vector<boost::asio::ip::tcp::acceptor> Acceptors;  // at least one
  // Addresses of the host name that this machine does not have (each with why), left out.
  std::vector<std::string> Skipped;
};

// The listening sockets for address ("host:port"). An empty host means every interface, IPv6 and
// IPv4 (or IPv4 alone on a machine without IPv6); an IP address (IPv6 also in brackets) that
// address; a host name each address it resolves to. An address of the name that this machine
// does not have is left out; a name that does not resolve, no address left, or an address that
// cannot be bound for another reason (in use, not allowed) is an error, never a wider listener.
Result<Listeners> openListeners(boost::asio::io_context& ctx, const std::string& address);

// "host:port", an IPv6 host in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// An accept failure that passes (out of descriptors or memory, an aborted connection): the
// listener waits a moment and accepts again.
bool temporaryAcceptError(const boost::system::error_code& ec);

}  // namespace http
