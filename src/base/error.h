#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

// A failure as a value: the text users see, plus a kind for the few cases a caller must tell apart.
enum class ErrorKind {
  Other,
  Eof,             // end of data: SFTP status 1, or a stream that ended cleanly
  ConnectionLost,  // the channel or the connection broke
  TimedOut,
  Status,          // the SFTP server answered with an error status; the session stays usable
  Busy,            // no session could be had within the wait: the caller may retry later
  Denied,          // the request reaches outside what the service may serve
  LoginRefused,    // the SSH server refused the user with the credentials given
  Changed,         // a path changed between its check and its open: the request may be tried again
};

struct Error {
  std::string Text;
  ErrorKind Kind = ErrorKind::Other;
  // The SFTP status code of an ErrorKind::Status error (SSH_FX_NO_SUCH_FILE, ...); 0 otherwise.
  std::uint32_t Code = 0;

  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : Text(std::move(text)), Kind(kind) {}

  // Wraps this error into a sentence that keeps its whole text at the end, as "prefix: text".
  [[nodiscard]] Error wrap(std::string_view prefix) const {
    std::string t(prefix);
    t += ": ";
    t += Text;
    Error wrapped(std::move(t), Kind);
    wrapped.Code = Code;
    return wrapped;
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
