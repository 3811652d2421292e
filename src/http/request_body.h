#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace http {

// The body of the request being served, read by the handler that takes it; nothing of it is read
// before. What a handler leaves unread the server drops after the reply when at most 64 KiB of a
// known length is left; else (more, a chunked body, a client that still waits for "100 Continue",
// so that a refusal costs no upload) the connection closes after the reply.
class RequestBody {
 public:
  virtual ~RequestBody() = default;

  // The length the client declared ("Content-Length"); none for a chunked body. 0: no body.
  [[nodiscard]] virtual std::optional<std::uint64_t> declaredLength() const = 0;
  // The client sent "Expect: 100-continue" and waits for "100 Continue" before the body.
  [[nodiscard]] virtual bool expectsContinue() const = 0;
  // Reads up to out.size() bytes of the body (the first call sends "100 Continue" when the client
  // waits for it); 0 at the body's end. Fails when the client goes or stalls past the time limit,
  // or the body's framing is broken: a body that ends short of its length fails too.
  virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
  // Body bytes read so far.
  [[nodiscard]] virtual std::uint64_t received() const = 0;

 protected:
  RequestBody() = default;
};

}  // namespace http
