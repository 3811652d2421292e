#include "sftp/status.h"

#include <array>
#include <string>

#include "base/quote.h"
#include "sftp/messages.h"

namespace sftp {

std::string_view statusName(std::uint32_t code) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "SSH_FX_OK",
      "SSH_FX_EOF",
      "SSH_FX_NO_SUCH_FILE",
      "SSH_FX_PERMISSION_DENIED",
      "SSH_FX_FAILURE",
      "SSH_FX_BAD_MESSAGE",
      "SSH_FX_NO_CONNECTION",
      "SSH_FX_CONNECTION_LOST",
      "SSH_FX_OP_UNSUPPORTED",
  };
  std::uint32_t low = code & 0xFF;
  return low < kNames.size() ? kNames[low] : "unknown";
}

namespace {

Error statusOf(std::uint32_t code, std::string text) {
  Error e(std::move(text), ErrorKind::Status);
  e.Code = code;
  return e;
}

}  // namespace

std::optional<Error> statusError(std::uint32_t code, std::string_view message) {
  switch (code) {
    case SSH_FX_OK: return std::nullopt;
    case SSH_FX_EOF: return Error("EOF", ErrorKind::Eof);
    case SSH_FX_NO_SUCH_FILE: return statusOf(code, "file does not exist");
    case SSH_FX_PERMISSION_DENIED: return statusOf(code, "permission denied");
    default: break;
  }
  std::string text = "sftp: ";
  text += quoted(message);
  text += " (";
  text += statusName(code);
  text += ")";
  return statusOf(code, std::move(text));
}

Error unexpectedPacketError(std::uint8_t type) {
  return Error("sftp: unimplemented packet type: got " + std::string(packetTypeName(type)));
}

Error connectionLostError() { return Error("connection lost", ErrorKind::ConnectionLost); }

Error packetTooShortError() { return Error("packet too short"); }

}  // namespace sftp
