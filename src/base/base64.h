#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 (RFC 4648): the URL-safe alphabet without padding for what the service signs and puts
// in addresses, the standard one for what clients send in headers.

// The URL-safe form, '-' and '_' for '+' and '/', without '=' padding.
std::string base64url(std::string_view bytes);

// The bytes of a URL-safe text without padding; none when it holds another character, has a
// length no encoding gives, or leaves bits set past its last byte (so each text has one reading).
std::optional<std::string> fromBase64url(std::string_view text);

// The bytes of a standard text ('+', '/'), with or without its '=' padding; none as above.
std::optional<std::string> fromBase64(std::string_view text);
