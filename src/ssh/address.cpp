#include "ssh/address.h"

namespace ssh {

namespace {

std::unexpected<Error> addressError(const Endpoint& endpoint, std::string_view why) {
  std::string text = "address " + endpoint.text() + ": ";
  text += why;
  return fail(std::move(text));
}

}  // namespace

Result<HostPort> checkEndpoint(const Endpoint& endpoint) {
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::string_view host = endpoint.Host;

  std::string_view bare = host;
  std::size_t openFrom = 0;   // no '[' may follow this position
  std::size_t closeFrom = 0;  // no ']' may follow this position
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return addressError(endpoint, "missing ']' in address");
    if (end + 1 != host.size()) {
      // Something other than the port's colon follows the ']'.
      return addressError(endpoint, host[end + 1] == ':' ? kTooManyColons : "missing port in address");
    }
    bare = host.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else if (host.find(':') != std::string_view::npos) {
    return addressError(endpoint, kTooManyColons);
  }
  if (host.find('[', openFrom) != std::string_view::npos) return addressError(endpoint, "unexpected '[' in address");
  if (host.find(']', closeFrom) != std::string_view::npos) return addressError(endpoint, "unexpected ']' in address");
  if (endpoint.Port < 0 || endpoint.Port > 0xFFFF) {
    return fail("address " + std::to_string(endpoint.Port) + ": invalid port");
  }
  return HostPort{std::string(bare), static_cast<std::uint16_t>(endpoint.Port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace ssh
