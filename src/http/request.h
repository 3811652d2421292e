#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_body.h"

namespace http {

// What a handler sees of a request: method, path and query, and the header fields.
struct Request {
  std::string Method;
  std::string Path;      // percent-decoded
  std::string RawPath;   // as sent
  std::string RawQuery;  // as sent, without the '?'
  std::vector<std::pair<std::string, std::string>> Fields;  // in arrival order, values trimmed
  // Who sent it: the peer's address, or what a trusted proxy says the client's is.
  std::string Client;
  // The body, for the handler that takes one; does not own. Null where no server reads one (a
  // handler called by a test without a body).
  RequestBody* Body = nullptr;

  // The value of the first field of that name (any case); empty when absent.
  [[nodiscard]] std::string_view header(std::string_view name) const;

  // The first value of a query parameter, URL-decoded; empty when absent.
  [[nodiscard]] std::string query(std::string_view name) const;
};

}  // namespace http
