#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace sftp {

// The protocol name of a status code, chosen by its lowest eight bits ("SSH_FX_FAILURE"), or
// "unknown" for 9 to 255.
std::string_view statusName(std::uint32_t code);

// What a STATUS reply means for the request it answers: nothing for SSH_FX_OK, else the error
// users see ("EOF", "file does not exist", "permission denied", or the server's message quoted
// with the status name).
std::optional<Error> statusError(std::uint32_t code, std::string_view message);

// A reply of a type the request cannot be answered with.
Error unexpectedPacketError(std::uint8_t type);

// The channel broke, or the server sent something that ended the reading of replies.
Error connectionLostError();

// A reply too short for its fields.
Error packetTooShortError();

}  // namespace sftp
