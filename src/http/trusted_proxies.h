#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace http {

// The proxies whose word on the client's address is taken: addresses and CIDR blocks, IPv4
// and IPv6 (an IPv4 address also matches in its IPv6-mapped form).
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // A comma list ("127.0.0.1, 10.0.0.0/8, ::1"); blanks around items are ignored. The error
  // names the first item that is no address or block.
  static Result<TrustedProxies> parse(std::string_view list);

  [[nodiscard]] bool empty() const { return blocks_.empty(); }
  [[nodiscard]] bool trusts(std::string_view address) const;

  // Who sent a request that came from peer: the last X-Forwarded-For entry when peer is a
  // trusted proxy and that entry is an IP address, else peer itself.
  [[nodiscard]] std::string clientOf(const std::string& peer, const Request& r) const;

 private:
  struct Block {
    std::array<unsigned char, 16> Bytes{};
    int Prefix = 128;
  };
  std::vector<Block> blocks_;
};

}  // namespace http
