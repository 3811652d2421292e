/*
 * Checks parseDecimal on a table of texts: an optional sign and digits parse, anything else is
 * Malformed with value 0, and a number beyond 64 bits is OutOfRange with Value held at the nearer
 * limit.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

namespace {

TEST(Decimal, FormsAndLimits) {
  using S = Decimal::Status;
  // INT64_MAX appears both as Ok and as OutOfRange, so Value alone cannot tell a real limit from a
  // clamped number.
  const struct {
    const char* Text;
    S State;
    std::int64_t Value;
  } cases[] = {
      {"22", S::Ok, 22},
      {"+22", S::Ok, 22},
      {"0022", S::Ok, 22},
      {"-1", S::Ok, -1},
      {"-0", S::Ok, 0},
      {"9223372036854775807", S::Ok, INT64_MAX},
      {"-9223372036854775808", S::Ok, INT64_MIN},
      {"9223372036854775808", S::OutOfRange, INT64_MAX},
      {"99999999999999999999", S::OutOfRange, INT64_MAX},
      {"-99999999999999999999", S::OutOfRange, INT64_MIN},
      {"", S::Malformed, 0},
      {"+", S::Malformed, 0},
      {"-", S::Malformed, 0},
      {"+-1", S::Malformed, 0},
      {" 5", S::Malformed, 0},
      {"5 ", S::Malformed, 0},
      {"5.0", S::Malformed, 0},
      {"2_2", S::Malformed, 0},
      {"0x16", S::Malformed, 0},
      {"1e3", S::Malformed, 0},
  };
  for (const auto& c : cases) {
    const Decimal d = parseDecimal(c.Text);
    EXPECT_EQ(d.State, c.State) << c.Text;
    EXPECT_EQ(d.Value, c.Value) << c.Text;
  }
}

}  // namespace
