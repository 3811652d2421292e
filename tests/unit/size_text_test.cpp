#include "base/size_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(SizeText, FormatBytes) {
  struct Case {
    std::int64_t In;
    std::string_view Want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-1, "-1 B"},
      {-5000, "-5000 B"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1034, "1.01 KB"},
      {1048575, "1024.00 KB"},  // the unit follows the integer quotient
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {5368709120, "5.00 GB"},
      {std::int64_t{1} << 40, "1.00 TB"},
      {std::int64_t{1} << 50, "1.00 PB"},
      {std::int64_t{1} << 60, "1.00 EB"},
      {std::numeric_limits<std::int64_t>::max(), "8.00 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.In), c.Want) << c.In;
}

}  // namespace
