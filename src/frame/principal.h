#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a key may do.
enum class Right : std::uint8_t { Read, Archive, Link, Test, TestOverrides, Write };

// The right's name in the keys file and in whoami ("test-overrides"), and what a 403 says a key
// without it may not do ("make archives").
std::string_view rightName(Right right);
std::string_view rightDeed(Right right);
std::optional<Right> rightNamed(std::string_view name);

// A small set of rights.
class RightSet {
 public:
  constexpr RightSet() = default;
  constexpr RightSet(std::initializer_list<Right> rights) {
    for (const Right r : rights) add(r);
  }
  constexpr void add(Right r) { bits_ |= bit(r); }
  [[nodiscard]] constexpr bool has(Right r) const { return (bits_ & bit(r)) != 0; }
  constexpr bool operator==(const RightSet&) const = default;
  // The names of the rights held, sorted.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  static constexpr std::uint8_t bit(Right r) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(r)); }
  std::uint8_t bits_ = 0;
};

// Everything API_KEY could do before there were many keys.
inline constexpr RightSet kDefaultRights{Right::Read, Right::Archive, Right::Link, Right::Test, Right::TestOverrides};

// Who a request runs as: a key of the keys file, API_KEY's "default", or a signed link's.
struct Principal {
  std::string Name = {};    // [a-z0-9_.-]{1,64}; empty for a signed link without API_KEY
  std::string Folder = {};  // as the keys file gives it, unescaped; empty: SFTP_ROOT or the whole account
  RightSet Rights = {};
  std::optional<std::int64_t> Expires = {};  // Unix seconds; the key is refused from that second on
  bool operator==(const Principal&) const = default;
};
