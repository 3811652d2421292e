#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ssh {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 literal
  std::string Port;
};

// Splits "host:port" or "[host]:port" at the last colon. A host that holds a colon must be in
// brackets, so a bare IPv6 literal such as "::1:22" is refused ("too many colons in address").
// The error text is "address <address>: <why>".
Result<HostPort> splitHostPort(std::string_view address);

// A decimal port with an optional sign; nullopt for text that is no number or a number outside
// 0..65535. The empty text is port 0.
std::optional<std::uint16_t> parsePort(std::string_view text);

// "host:port", with brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace ssh
