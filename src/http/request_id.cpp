#include "http/request_id.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace http {

namespace {

constexpr std::size_t kMaxIdLength = 128;

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

}  // namespace

bool isRequestId(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdLength && std::all_of(text.begin(), text.end(), idChar);
}

std::string newRequestId() {
  // Ids need to be distinct, not secret: one seeding per connection thread, then a cheap draw.
  thread_local std::mt19937_64 generator{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                         std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = generator();
  std::string id(16, '0');
  for (char& c : id) {
    c = kHex[bits & 0xF];
    bits >>= 4;
  }
  return id;
}

std::string requestIdOf(const Request& r, bool fromTrustedProxy) {
  if (fromTrustedProxy) {
    const std::string_view given = r.header("X-Request-Id");
    if (isRequestId(given)) return std::string(given);
  }
  return newRequestId();
}

}  // namespace http
