#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Decodes %XX escapes; in query mode "+" also becomes a blank. Empty on a malformed escape.
std::optional<std::string> unescape(std::string_view text, bool queryMode);

// Splits a raw query at '&' into decoded (name, value) pairs, in order. Pairs with a ';' or a
// malformed escape are dropped, as are empty pieces.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// The clean form of a request path: rooted, no "." or ".." segments, no repeated slashes;
// a trailing slash is kept.
std::string cleanPath(std::string_view path);

// Escapes a decoded path for use in a URL (a Location header), keeping '/' and the bytes
// that need no escaping in a path.
std::string escapePath(std::string_view path);

// Escapes a decoded value for a URL's query: everything but letters, digits, "-._~" and '/', so
// that '&', '=', '+' and '%' in it keep their meaning as data.
std::string escapeQueryValue(std::string_view value);

}  // namespace http
