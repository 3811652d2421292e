#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace dav {

// The namespace of the properties RFC 4918 defines.
inline constexpr std::string_view kDavNamespace = "DAV:";

// A property's name as XML gives it: the namespace URI (empty: none) and the local name.
struct PropertyName {
  std::string Namespace;
  std::string Name;

  friend auto operator<=>(const PropertyName&, const PropertyName&) = default;
};

}  // namespace dav
