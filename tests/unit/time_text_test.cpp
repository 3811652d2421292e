/*
 * Compares localDateTime with the C library's own local-time formatting, so no expected string
 * depends on the machine's time zone.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

std::string byStrftime(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns the length written, or 0 if the buffer is too small.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

}  // namespace

TEST(LocalDateTime, WritesWhatStrftimeWrites) {
  // Includes negative seconds and both sides of the signed 32-bit limit.
  const std::int64_t cases[] = {
      0,           -1,          59,          86399,        951782400,     1700000000,   2147483647,
      2147483648,  4102444800,  253402300799, 253402300800, -62135596800, -62135596801, -30610224000,
      -2208988800, 32503680000, -86400 * 365,
  };
  for (const std::int64_t s : cases) EXPECT_EQ(localDateTime(s), byStrftime(s)) << s;
}
