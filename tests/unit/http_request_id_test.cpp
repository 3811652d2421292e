#include "http/request_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestId, FitOnlyWithin128CharactersOfTheSafeSet) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"Az09._:-", true},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d479", true},
      {std::string(128, 'x'), true},
      {"", false},
      {std::string(129, 'x'), false},
      {"a b", false},
      {"a\nb", false},
      {"a\r\nX-Injected: 1", false},
      {"a\"b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, fit] : cases) EXPECT_EQ(http::isRequestId(text), fit) << text;
}

TEST(RequestId, NewOnesAreSixteenHexDigitsAndDiffer) {
  const std::string a = http::newRequestId();
  const std::string b = http::newRequestId();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(RequestId, AGivenIdIsKeptOnlyFromATrustedProxyAndOnlyWhenFit) {
  struct Case {
    const char* Name;
    const char* Given;  // null: no header
    bool Trusted;
    bool Kept;
  };
  const Case cases[] = {
      {"trusted, fit", "edge-42", true, true},
      {"untrusted, fit", "edge-42", false, false},
      {"trusted, no header", nullptr, true, false},
      {"trusted, unfit", "a b", true, false},
  };
  for (const Case& c : cases) {
    http::Request r;
    if (c.Given != nullptr) r.Fields = {{"x-request-id", c.Given}};
    const std::string id = http::requestIdOf(r, c.Trusted);
    if (c.Kept) {
      EXPECT_EQ(id, c.Given) << c.Name;
    } else {
      EXPECT_TRUE(http::isRequestId(id) && (c.Given == nullptr || id != c.Given)) << c.Name << ": " << id;
    }
  }
}

}  // namespace
