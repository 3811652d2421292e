#include "ssh/address.h"

namespace ssh {

namespace {

std::unexpected<Error> addressError(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text += address;
  text += ": ";
  text += why;
  return fail(std::move(text));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, kMissingPort);

  std::string_view host;
  std::size_t openFrom = 0;   // no '[' may follow this position
  std::size_t closeFrom = 0;  // no ']' may follow this position
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return addressError(address, kMissingPort);
    if (end + 1 != colon) {
      // The ']' is followed by something other than the one last colon.
      return addressError(address, address[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = address.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addressError(address, kTooManyColons);
  }
  if (address.find('[', openFrom) != std::string_view::npos) {
    return addressError(address, "unexpected '[' in address");
  }
  if (address.find(']', closeFrom) != std::string_view::npos) {
    return addressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;  // stop before the value can overflow
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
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
