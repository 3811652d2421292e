#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

std::string str(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

struct Case {
  std::string_view In;
  std::string_view Want;
};

TEST(JsonString, EscapesByTable) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text ~", R"("plain / text ~")"},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      {"\xe2\x80\xaf", "\"\xe2\x80\xaf\""},  // U+202F is a neighbour, not a line separator
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.In), c.Want) << c.In;
}

TEST(JsonString, EachInvalidByteBecomesReplacement) {
  const Case cases[] = {
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},     // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"x\xe2\x82", R"("x\ufffd\ufffd")"},             // cut at the end
      {"\xe2\x82<", R"("\ufffd\ufffd\u003c")"},        // cut by an ASCII byte
      {"\x80\xc3\xa9", "\"\\ufffd\xc3\xa9\""},         // stray continuation before a valid character
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.In), c.Want) << c.In;
}

TEST(JsonString, LongPlainRunsAroundEscapes) {
  const std::string run(5000, 'x');
  EXPECT_EQ(str(run + "\n" + run + "\xff"), "\"" + run + "\\n" + run + "\\ufffd\"");
}

TEST(JsonInt, Decimal) {
  std::string out;
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-7}, std::int64_t{1024},
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    json::appendInt(out, v);
    out += ' ';
  }
  EXPECT_EQ(out, "0 -7 1024 -9223372036854775808 9223372036854775807 ");
}

TEST(JsonEncode, FailureEnvelope) {
  EXPECT_EQ(json::encode({{"success", false}, {"message", "no <key> & \"x\""}}),
            R"({"message":"no \u003ckey\u003e \u0026 \"x\"","success":false})");
}

TEST(JsonEncode, ValueKindsAndUnsignedByteOrder) {
  const std::string name = "n";
  json::Object obj{
      {"z", true},
      {"\xc3\xa9", "after z"},  // bytes above 0x7F sort after ASCII
      {"Z", std::string_view("upper first")},
      {"a", std::int64_t{-1}},
      {"b", 42u},
      {"files", json::Raw{"null"}},
      {"list", json::Raw{R"([{"x":1}])"}},
      {"t", name},
      {"", ""},
  };
  EXPECT_EQ(json::encode(obj),
            R"({"":"","Z":"upper first","a":-1,"b":42,"files":null,"list":[{"x":1}],"t":"n","z":true,)"
            "\"\xc3\xa9\":\"after z\"}");
  EXPECT_EQ(json::encode({}), "{}");
}

}  // namespace
