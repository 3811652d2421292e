#include "base/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesLikeGoQuote) {
  struct Case {
    std::string_view In;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"no such file", R"("no such file")"},
      {"\"a\\b\"", R"("\"a\\b\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xcc\x81", "\"\xcc\x81\""},                    // combining mark is printable
      {"\xc2\x85", R"("\u0085")"},                     // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                     // no-break space: only ASCII space prints
      {"\xe2\x80\x8b", R"("\u200b")"},                 // format character
      {"\xe2\x80\xa8", R"("\u2028")"},                 // line separator
      {"\xee\x80\x80", R"("\ue000")"},                 // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},         // format character above U+FFFF
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},         // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real U+FFFD is printable
      {"a\xff" "b", R"("a\xffb")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong
      {"\xe2\x82", R"("\xe2\x82")"},                   // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.In), c.Want) << c.In;
}

TEST(Quote, List) {
  EXPECT_EQ(quotedList({}), "[]");
  EXPECT_EQ(quotedList({"curve25519-sha256"}), R"(["curve25519-sha256"])");
  EXPECT_EQ(quotedList({"aes128-ctr", "a b", "\n"}), R"(["aes128-ctr" "a b" "\n"])");
}

}  // namespace
