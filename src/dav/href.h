#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dav {

// Percent-encodes a decoded path for a <D:href> or a Location: every byte but the unreserved ones
// of RFC 3986 (letters, digits, "-._~") and '/' becomes %XX (upper-case hex), so that names with
// blanks, UTF-8, '#', '?', '%', quotes, '&' or ':' reach every client intact.
std::string encodeHref(std::string_view path);

// The href of a resource: prefix (the route's, e.g. "/dav", written as it is) followed by the
// encoded path ("/" is the key's folder), with a trailing '/' for a collection (none added twice).
std::string hrefFor(std::string_view prefix, std::string_view path, bool collection);

// The path under a prefix: "/dav" → "/", "/dav/a/b/" → "/a/b/" (a trailing slash is kept); none
// when path is not the prefix or below it ("/davx" is not below "/dav").
std::optional<std::string> pathUnder(std::string_view prefix, std::string_view path);

// Why a URI given by the client (Destination:, or a resource tag of If:) names no resource here.
struct HrefError {
  enum class Fault {
    Malformed,  // not an absolute URI nor an absolute path, a bad %-escape, a NUL byte: 400
    Elsewhere,  // another host, or outside the prefix: 502 for COPY and MOVE (RFC 4918 9.8.5)
  };
  Fault What = Fault::Malformed;
  Error Cause;
};

// The path (as pathUnder gives it, decoded) that a client's URI names: either an absolute URI
// ("http://host:port/dav/a%20b") whose authority equals host (the request's Host: header, without
// regard to case; a port that is the scheme's default may be left out on either side; user
// information is refused) or an absolute path ("/dav/a%20b"). The path is percent-decoded, then
// cleaned ("." and ".." resolved, repeated slashes folded) before the prefix is checked, so that
// "/dav/../api" is Elsewhere. A query or fragment is refused as Malformed (a name with '?' or '#'
// arrives encoded).
std::expected<std::string, HrefError> resolveHref(std::string_view uri, std::string_view host, std::string_view prefix);

}  // namespace dav
