#include "api/byte_range.h"

#include <algorithm>
#include <optional>

#include "http/headers.h"

namespace {

using Kind = RangeRequest::Kind;

// Digits only, without sign, within 64 bits.
std::optional<std::int64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  header = http::trimBlanks(header);
  if (header.size() < kUnit.size() || !http::equalsIgnoreCase(header.substr(0, kUnit.size()), kUnit)) return {};
  const std::string_view ranges = http::trimBlanks(header.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return {};  // several ranges: the whole file will do
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view firstText = http::trimBlanks(ranges.substr(0, dash));
  const std::string_view lastText = http::trimBlanks(ranges.substr(dash + 1));

  if (firstText.empty()) {  // the last n bytes
    const auto n = number(lastText);
    if (!n) return {};
    if (*n == 0) return {Kind::Unsatisfiable};
    // The last n bytes of an empty file are all of it, none: the whole (empty) file answers.
    if (size == 0) return {};
    return {Kind::Part, std::max<std::int64_t>(0, size - *n), size - 1};
  }
  const auto first = number(firstText);
  if (!first) return {};
  std::int64_t last = size - 1;
  if (!lastText.empty()) {
    const auto given = number(lastText);
    if (!given || *given < *first) return {};
    last = std::min(*given, size - 1);
  }
  if (*first >= size) return {Kind::Unsatisfiable};
  return {Kind::Part, *first, last};
}
