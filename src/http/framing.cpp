#include "http/framing.h"

#include <charconv>

namespace http {

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::optional<std::uint64_t> parseContentLength(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Framing decideFraming(const FramingInput& in) {
  Framing f;
  f.KeepAlive = in.KeepAlive;
  if (!statusHasBody(in.Status)) {
    f.BodyAllowed = false;
    f.SendBody = false;
    return f;
  }
  f.SendBody = in.Method != "HEAD";
  if (const auto length = in.ContentLength ? in.ContentLength : in.Streamed ? std::nullopt : in.WholeBody) {
    f.Body = BodyFraming::Length;
    f.Length = *length;
  } else if (in.Http11) {
    f.Body = BodyFraming::Chunked;
  } else {
    f.Body = BodyFraming::UntilClose;
    f.KeepAlive = false;
  }
  return f;
}

}  // namespace http
