#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ssh {

// Where to connect, as configured or asked for: the host text (an IPv6 literal in brackets) and
// the port. Compared as a pair, never as joined text.
struct Endpoint {
  std::string Host;
  std::int64_t Port = 0;

  // "host:port" as given, for messages.
  [[nodiscard]] std::string text() const { return Host + ":" + std::to_string(Port); }
  bool operator==(const Endpoint&) const = default;
};

// A host and port ready to connect to.
struct HostPort {
  std::string Host;  // without the brackets of an IPv6 literal
  std::uint16_t Port = 0;
};

// Checks an endpoint the way the network layer reads "host:port": a host that holds a colon must
// be in brackets, so a bare IPv6 literal such as "::1" is refused, and the port must lie in
// 0..65535. Errors: "address <host:port>: <why>" for the host ("too many colons in address",
// "missing port in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address"), "address <port>: invalid port" for the port.
Result<HostPort> checkEndpoint(const Endpoint& endpoint);

// "host:port", with brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace ssh
