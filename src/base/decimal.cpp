#include "base/decimal.h"

#include <charconv>
#include <limits>

Decimal parseDecimal(std::string_view text) {
  using Status = Decimal::Status;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  // from_chars takes a '-' but not a '+', so hand it the text from the minus sign or the digits.
  const char* first = negative ? digits.data() - 1 : digits.data();
  std::int64_t v = 0;
  const auto res = std::from_chars(first, digits.data() + digits.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    return {Status::OutOfRange,
            negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max()};
  }
  return {Status::Ok, v};
}
