#include "http/listener.h"

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <charconv>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

}  // namespace http
