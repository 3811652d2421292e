#include "http/request.h"

#include "http/headers.h"
#include "http/url.h"

namespace http {

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : Fields) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

std::string Request::query(std::string_view name) const {
  for (auto& [n, v] : parseQuery(RawQuery)) {
    if (n == name) return std::move(v);
  }
  return {};
}

}  // namespace http
