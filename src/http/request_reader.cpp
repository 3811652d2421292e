#include "http/request_reader.h"

#include "http/headers.h"

namespace http {

bool endsInChunked(std::string_view codings) {
  std::string_view last;
  while (!codings.empty() && last.empty()) {  // empty list elements are allowed, and skipped
    const auto comma = codings.rfind(',');
    last = trimBlanks(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(0, comma);
  }
  return equalsIgnoreCase(last, "chunked");
}

std::string_view targetPath(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      const auto slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

}  // namespace http
