#include "base/size_text.h"

#include <charconv>

std::string formatBytes(std::int64_t bytes) {
  constexpr std::int64_t kUnit = 1024;
  if (bytes < kUnit) return std::to_string(bytes) + " B";
  // The unit follows the integer quotient, so rounding may show "1024.00 KB".
  std::int64_t div = kUnit;
  int exp = 0;
  for (std::int64_t q = bytes / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  char buf[32];
  const double value = static_cast<double>(bytes) / static_cast<double>(div);
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  std::string out(buf, res.ptr);
  out += ' ';
  out += "KMGTPE"[exp];
  out += 'B';
  return out;
}
