#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// RFC 4648's vectors, and bytes that land on the two alphabets' last characters.
const std::pair<std::string, std::string> kVectors[] = {
    {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},     {"foo", "Zm9v"},
    {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "-__-"},
};

TEST(Base64, UrlFormRoundTripsTheVectors) {
  for (const auto& [bytes, text] : kVectors) {
    EXPECT_EQ(base64url(bytes), text);
    EXPECT_EQ(fromBase64url(text), bytes) << text;
  }
}

TEST(Base64, StandardFormReadsWithAndWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg==", "f"}, {"Zg", "f"}, {"Zm8=", "fo"}, {"Zm8", "fo"}, {"Zm9v", "foo"}, {"+//+", "\xfb\xff\xfe"}, {"", ""},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(fromBase64(text), std::string(bytes)) << text;
}

TEST(Base64, RefusesWhatNoEncodingGives) {
  // A character of the other alphabet, a blank, a length of 4n+1, bits set past the last byte,
  // padding in the middle, too much of it or where no byte ran out.
  for (const char* text : {"-__-", "Zm 9v", "Zm9vY", "Zh", "Zm9=Zm9v", "Zg===", "Z===", "Zm9v===="}) {
    EXPECT_EQ(fromBase64(text), std::nullopt) << text;
  }
  for (const char* text : {"+//+", "Zg==", "Zm9vY", "Zh", "Zm8 "}) {
    EXPECT_EQ(fromBase64url(text), std::nullopt) << text;
  }
}

}  // namespace
