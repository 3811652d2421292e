#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// What the framing of a reply is decided from: the request's side and what the handler declared.
struct FramingInput {
  std::string_view Method;
  bool Http11 = true;
  bool KeepAlive = true;  // the request asks to keep the connection
  int Status = 200;
  std::optional<std::uint64_t> ContentLength;  // the handler's own "Content-Length", when valid
  std::optional<std::uint64_t> WholeBody;      // the body's size, when the handler wrote all of it before the head left
  bool Streamed = false;  // the handler declared a body whose length is not known before its end
};

enum class BodyFraming {
  None,        // no body at all: no length header, no chunks
  Length,      // "Content-Length: Length"
  Chunked,     // "Transfer-Encoding: chunked"
  UntilClose,  // the end of the body is the end of the connection
};

// How one reply goes on the wire, decided once before its head is written.
struct Framing {
  BodyFraming Body = BodyFraming::None;
  std::uint64_t Length = 0;  // for BodyFraming::Length
  bool BodyAllowed = true;   // the handler may write a body; false for 1xx, 204 and 304
  bool SendBody = true;      // body bytes go on the wire; false for HEAD, which gets the head only
  bool KeepAlive = true;     // the connection may serve another request if the body is complete

  // Whether the connection stays open after a reply whose handler wrote bodyBytes: a body
  // shorter than its length leaves the client waiting for bytes that never come.
  [[nodiscard]] bool keepsConnection(std::uint64_t bodyBytes) const {
    return KeepAlive && (Body != BodyFraming::Length || !SendBody || bodyBytes == Length);
  }
};

// Whether a reply of this status has a body; 1xx, 204 and 304 never do.
bool statusHasBody(int status);

// A "Content-Length" value: decimal digits only; none when it is not one.
std::optional<std::uint64_t> parseContentLength(std::string_view text);

// The framing rules:
//   a status without a body:           None, handler writes refused
//   the handler set a Content-Length:  Length of that
//   the handler wrote the whole body:  Length of what it wrote, unless it declared the body streamed
//   otherwise:                         Chunked for HTTP/1.1, UntilClose for HTTP/1.0 (no keep-alive)
// HEAD is framed as GET would be but sends no body bytes: a streamed body's HEAD gets no length.
Framing decideFraming(const FramingInput& in);

}  // namespace http
