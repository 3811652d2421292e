#include "http/trusted_proxies.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <optional>

#include "base/decimal.h"

namespace http {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address in IPv6 form (IPv4 mapped to ::ffff:a.b.c.d), and whether it was IPv4.
std::optional<std::pair<std::array<unsigned char, 16>, bool>> parseAddress(std::string_view text) {
  // inet_pton would read only up to a NUL and take the rest for nothing.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<unsigned char, 16> bytes{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return std::pair{bytes, true};
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return std::pair{bytes, false};
  return std::nullopt;
}

bool matches(const std::array<unsigned char, 16>& address, const std::array<unsigned char, 16>& block, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(address.data(), block.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (address[static_cast<std::size_t>(whole)] & mask) == (block[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies proxies;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t slash = item.find('/');
    const auto address = parseAddress(item.substr(0, slash));
    if (!address) return fail(std::string(item) + " is no IP address or CIDR block");
    const int width = address->second ? 32 : 128;
    Block block{.Bytes = address->first, .Prefix = 128};
    if (slash != std::string_view::npos) {
      // Digits alone: "/-0" or "/+0" is no prefix length, so no way to trust every address.
      const std::string_view length = item.substr(slash + 1);
      const Decimal d = parseDecimal(length);
      if (length.find_first_not_of("0123456789") != std::string_view::npos || d.State != Decimal::Status::Ok ||
          d.Value > width) {
        return fail(std::string(item) + " is no IP address or CIDR block");
      }
      block.Prefix = static_cast<int>(d.Value) + (128 - width);
    }
    proxies.blocks_.push_back(block);
  }
  return proxies;
}

bool TrustedProxies::trusts(std::string_view address) const {
  if (blocks_.empty()) return false;
  const auto parsed = parseAddress(address);
  if (!parsed) return false;
  for (const Block& block : blocks_) {
    if (matches(parsed->first, block.Bytes, block.Prefix)) return true;
  }
  return false;
}

std::string TrustedProxies::clientOf(const std::string& peer, const Request& r) const {
  if (!trusts(peer)) return peer;
  // The proxy appends the address it saw to whatever the client sent: only the last entry of
  // the last field is its own word.
  std::string_view forwarded;
  for (const auto& [name, value] : r.Fields) {
    if (name.size() == 15 && strncasecmp(name.c_str(), "X-Forwarded-For", 15) == 0) forwarded = value;
  }
  const std::size_t comma = forwarded.rfind(',');
  const std::string_view last = trimBlanks(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
  if (last.empty() || !parseAddress(last)) return peer;
  return std::string(last);
}

}  // namespace http
