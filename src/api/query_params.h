#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "http/request.h"

// A query parameter a route reads. Each route declares its own (api/handlers.h), the route table
// carries the declarations, and the API document (api/openapi.json) must name the same ones.
struct QueryParam {
  std::string_view Name;
  // The methods that read it, as "PUT, DELETE"; empty: every method the route answers.
  std::string_view Methods = {};
};
using QueryParams = std::span<const QueryParam>;

// A parameter's name, checked against its route's declaration when the program is compiled: a
// handler cannot read a parameter its route does not declare.
class DeclaredParam {
 public:
  consteval DeclaredParam(QueryParams declared, std::string_view name) : name_(name) {
    if (std::ranges::find(declared, name, &QueryParam::Name) == declared.end()) {
      throw "the route does not declare this query parameter";
    }
  }
  [[nodiscard]] constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// The first value of a declared parameter, URL-decoded; empty when absent.
inline std::string queryParam(const http::Request& r, DeclaredParam param) { return r.query(param.name()); }
