#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/error.h"

namespace http {

// A listening socket on address ("host:port"; an empty host means every interface, IPv6 and
// IPv4, or IPv4 alone on a machine without IPv6).
Result<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& ctx, const std::string& address);

// An accept failure that passes (out of descriptors or memory, an aborted connection): the
// listener waits a moment and accepts again.
bool temporaryAcceptError(const boost::system::error_code& ec);

}  // namespace http
