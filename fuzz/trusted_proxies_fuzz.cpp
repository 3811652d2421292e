// The input is lines: the first is a TRUSTED_PROXIES list, the second a peer's address, each
// further one a header field ("Name: value"; a line without ':' is an X-Forwarded-For value).
//
// Checked against a reference written here (addresses read by inet_pton, blocks compared bit by
// bit): parse accepts exactly the lists whose every item is an IPv4 or IPv6 address, optionally
// with a '/' and a prefix length of digits alone within the address's width; a parsed list
// trusts exactly the addresses within one of its blocks (an IPv4 address also in its IPv6-mapped
// form); clientOf gives the last entry of the last X-Forwarded-For field when the peer is trusted
// and that entry is an address, else the peer.

#include <arpa/inet.h>
#include <strings.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/trusted_proxies.h"

namespace {

using fuzz::require;
using Bytes = std::array<unsigned char, 16>;

struct Block {
  Bytes Address;
  int Prefix;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address as 16 bytes and its width in bits (32 for IPv4, which is mapped into IPv6).
std::optional<std::pair<Bytes, int>> address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  Bytes bytes{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, v4, 4);
    return std::pair{bytes, 32};
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return std::pair{bytes, 128};
  return std::nullopt;
}

std::optional<std::vector<Block>> referenceParse(std::string_view list) {
  std::vector<Block> blocks;
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) {
      const std::size_t slash = item.find('/');
      const auto parsed = address(item.substr(0, slash));
      if (!parsed) return std::nullopt;
      int prefix = 128;
      if (slash != std::string_view::npos) {
        const std::string_view digits = item.substr(slash + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        int value = 0;
        for (const char c : digits) {
          value = value * 10 + (c - '0');
          if (value > parsed->second) return std::nullopt;
        }
        prefix = value + 128 - parsed->second;
      }
      blocks.push_back({parsed->first, prefix});
    }
    if (comma == std::string_view::npos) return blocks;
    list.remove_prefix(comma + 1);
  }
}

bool bit(const Bytes& b, int i) { return ((b[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) != 0; }

bool referenceTrusts(const std::vector<Block>& blocks, std::string_view text) {
  const auto parsed = address(text);
  if (!parsed) return false;
  for (const Block& block : blocks) {
    bool same = true;
    for (int i = 0; i < block.Prefix && same; ++i) same = bit(parsed->first, i) == bit(block.Address, i);
    if (same) return true;
  }
  return false;
}

std::string referenceClientOf(const std::vector<Block>& blocks, const std::string& peer, const http::Request& r) {
  if (!referenceTrusts(blocks, peer)) return peer;
  std::optional<std::string_view> forwarded;
  for (const auto& [name, value] : r.Fields) {
    if (strcasecmp(name.c_str(), "x-forwarded-for") == 0 && name.size() == 15) forwarded = value;
  }
  if (!forwarded) return peer;
  const std::size_t comma = forwarded->rfind(',');
  const std::string_view last = trim(comma == std::string_view::npos ? *forwarded : forwarded->substr(comma + 1));
  return address(last) ? std::string(last) : peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = input.find('\n');
    lines.push_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  const auto parsed = http::TrustedProxies::parse(lines[0]);
  const auto reference = referenceParse(lines[0]);
  require(parsed.has_value() == reference.has_value(), "parse accepts exactly the well-formed lists");
  if (!parsed) {
    require(!parsed.error().Text.empty(), "a refused list says why");
    return 0;
  }
  require(parsed->empty() == reference->empty(), "a list of no items is empty");

  http::Request r;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) {
      r.Fields.emplace_back("X-Forwarded-For", lines[i]);
    } else {
      r.Fields.emplace_back(std::string(lines[i].substr(0, colon)), std::string(trim(lines[i].substr(colon + 1))));
    }
  }
  for (const std::string_view line : lines) {
    require(parsed->trusts(line) == referenceTrusts(*reference, line), "trusts agrees with the blocks");
  }
  for (const auto& [name, value] : r.Fields) {
    require(parsed->trusts(value) == referenceTrusts(*reference, value), "trusts agrees with the blocks");
  }
  const std::string peer(lines.size() > 1 ? lines[1] : std::string_view());
  require(parsed->clientOf(peer, r) == referenceClientOf(*reference, peer, r), "clientOf agrees");
  return 0;
}
