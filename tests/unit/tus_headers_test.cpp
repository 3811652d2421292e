#include "api/tus_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(TusHeaders, SizesAreDigitsWithinSignedRange) {
  EXPECT_EQ(tus::parseSize("0"), 0U);
  EXPECT_EQ(tus::parseSize("007"), 7U);
  EXPECT_EQ(tus::parseSize("9223372036854775807"), 9223372036854775807ULL);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1.0", "0x10", "9223372036854775808", "18446744073709551616"}) {
    EXPECT_EQ(tus::parseSize(bad), std::nullopt) << bad;
  }
}

TEST(TusHeaders, MetadataPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pairs> cases[] = {
      {"", {}},
      {"  ", {}},
      // As tuspy and tus-js-client write it: padded base64, pairs joined by ','.
      {"filename d29ybGRfZG9taW5hdGlvbl9wbGFuLnBkZg==,is_confidential",
       {{"filename", "world_domination_plan.pdf"}, {"is_confidential", ""}}},
      {"path L2EvYi50eHQ, filename eA", {{"path", "/a/b.txt"}, {"filename", "x"}}},
      {" filename  eA== ", {{"filename", "x"}}},
      // Any bytes: a NUL, a comma and UTF-8 in a value decode as they are.
      {"name AGEsw6k=", {{"name", std::string("\0a,\xc3\xa9", 5)}}},
  };
  for (const auto& [text, pairs] : cases) {
    const auto parsed = tus::parseMetadata(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().Text;
    EXPECT_EQ(*parsed, pairs) << text;
  }
  for (const char* bad : {",", "filename eA,", "filename eA, ,path eA", "filename eA,filename eQ", "filename e", "filename e$==",
                          "filename eA eA"}) {
    EXPECT_FALSE(tus::parseMetadata(bad)) << bad;
  }
}

TEST(TusHeaders, MediaTypeDropsParametersAndCase) {
  EXPECT_EQ(tus::mediaType("application/offset+octet-stream"), tus::kChunkType);
  EXPECT_EQ(tus::mediaType(" Application/Offset+Octet-Stream ; charset=x"), tus::kChunkType);
  EXPECT_EQ(tus::mediaType(""), "");
}

}  // namespace
