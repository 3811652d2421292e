#include "frame/setting_value.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <optional>

namespace {

TEST(SettingValue, WholeNumber) {
  struct Case {
    const char* Text;
    std::optional<std::int64_t> Want;  // none: refused
  };
  const Case cases[] = {
      {"22", 22},
      {"+22", 22},
      {"0022", 22},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"70000", 70000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"22.0", std::nullopt},
      {"2_2", std::nullopt},
      {"0x16", std::nullopt},
      {"22 ", std::nullopt},
      {" 22", std::nullopt},
      {"22 # ssh", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa2\xd9\xa2", std::nullopt},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    const auto got = parseWholeNumber(c.Text, INT64_MIN, INT64_MAX);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.Want) << c.Text;
  }
}

TEST(SettingValue, WholeNumberBounds) {
  EXPECT_EQ(parseWholeNumber("1", 1, 10), 1);
  EXPECT_EQ(parseWholeNumber("10", 1, 10), 10);
  EXPECT_EQ(parseWholeNumber("0", 1, 10).error(), "is out of range (1 to 10)");
  EXPECT_EQ(parseWholeNumber("11", 1, 10).error(), "is out of range (1 to 10)");
  EXPECT_EQ(parseWholeNumber("99999999999999999999", 1, 10).error(), "is out of range (1 to 10)");
  EXPECT_EQ(parseWholeNumber("ten", 1, 10).error(), "is not a whole number");
}

TEST(SettingValue, Switch) {
  for (const char* on : {"1", "true", "TRUE", "True", "yes", "YES", "on", "On"}) EXPECT_EQ(parseSwitch(on), true) << on;
  for (const char* off : {"0", "false", "FALSE", "no", "No", "off", "OFF"}) EXPECT_EQ(parseSwitch(off), false) << off;
  for (const char* neither : {"", "2", "01", "y", "n", "enabled", "on ", " off", "true # yes", "tru\xc3\xa9"}) {
    const auto got = parseSwitch(neither);
    ASSERT_FALSE(got) << neither;
    EXPECT_EQ(got.error(), "is neither on (1, true, yes, on) nor off (0, false, no, off)");
  }
}

TEST(SettingValue, Choice) {
  constexpr std::array<std::string_view, 2> kTwo = {"store", "deflate"};
  constexpr std::array<std::string_view, 3> kThree = {"a", "b", "c"};
  EXPECT_EQ(parseChoice("deflate", kTwo), "deflate");
  EXPECT_EQ(parseChoice("Deflate", kTwo).error(), "is neither store nor deflate");
  EXPECT_EQ(parseChoice("store ", kTwo).error(), "is neither store nor deflate");
  EXPECT_EQ(parseChoice("d", kThree).error(), "is none of a, b, c");
}

TEST(SettingValue, TrailingComment) {
  struct Case {
    const char* Value;
    bool Comment;
  };
  const Case cases[] = {
      {"22 # ssh", true}, {"22\t# ssh", true}, {"a #", true}, {"x=#1 #2", true}, {" #", true},
      {"22", false},      {"#leading", false}, {"a#b", false}, {"pass#word", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holdsTrailingComment(c.Value), c.Comment) << c.Value;
}

}  // namespace
