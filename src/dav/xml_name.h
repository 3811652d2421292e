#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace dav {

// The namespace of WebDAV's own elements and properties (RFC 4918); written with the prefix "D".
inline constexpr std::string_view kDavNamespace = "DAV:";

// An element's or attribute's expanded name: its namespace URI (empty: none) and local name.
struct XmlName {
  std::string Namespace;
  std::string Name;

  friend auto operator<=>(const XmlName&, const XmlName&) = default;
  friend bool operator==(const XmlName&, const XmlName&) = default;
};

// The name of one of WebDAV's own elements.
inline XmlName davName(std::string_view name) { return {std::string(kDavNamespace), std::string(name)}; }

}  // namespace dav
