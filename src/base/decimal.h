#pragma once

#include <cstdint>
#include <string_view>

// A decimal integer as settings and query parameters write it: one optional '+' or '-', then
// one or more digits 0-9 and nothing else. Leading zeros are fine.
struct Decimal {
  enum class Status { Ok, Malformed, OutOfRange };
  Status State = Status::Malformed;
  std::int64_t Value = 0;  // the number; the nearest 64-bit limit when OutOfRange; 0 when Malformed
};

Decimal parseDecimal(std::string_view text);
