#pragma once

#include <optional>
#include <string>
#include <string_view>

// An HTTP Basic login (RFC 7617): what "Authorization: Basic <base64 of user:password>" holds.
struct BasicLogin {
  std::string User;
  std::string Password;
};

// The login of an Authorization value; none when it is not "Basic" (any case) followed by
// standard base64 (see fromBase64) whose text holds a ':' (the user name ends at the first one).
std::optional<BasicLogin> parseBasicLogin(std::string_view authorization);
