#include "frame/basic_login.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* Authorization;
  std::optional<BasicLogin> Want;
};

TEST(BasicLogin, ParsesOrRefuses) {
  const Case cases[] = {
      {"Basic dXNlcjpzZWNyZXQ=", BasicLogin{"user", "secret"}},  // user:secret
      {"basic dXNlcjpzZWNyZXQ=", BasicLogin{"user", "secret"}},  // the scheme in any case
      {"BASIC   dXNlcjpzZWNyZXQ=  ", BasicLogin{"user", "secret"}},
      {"Basic OmtleQ==", BasicLogin{"", "key"}},           // ":key": no user name
      {"Basic dTpwOnE6", BasicLogin{"u", "p:q:"}},         // "u:p:q:": the password keeps its colons
      {"Basic dTo=", BasicLogin{"u", ""}},                 // "u:"
      {"Basic w6k6w7w=", BasicLogin{"\xc3\xa9", "\xc3\xbc"}},  // UTF-8 both sides
      {"Basic dXNlcnNlY3JldA==", std::nullopt},            // "usersecret": no colon
      {"Basic dXNlcjpzZWNyZXQ", BasicLogin{"user", "secret"}},  // padding left out
      {"Basic dXNlc=pzZWNyZXQ=", std::nullopt},            // padding inside
      {"Basic dXNlcjpzZWNyZXQ=dGVzdA==", std::nullopt},     // data after the padding
      {"Basic dXNl*jpzZWNyZXQ=", std::nullopt},            // not base64
      {"Basic ", std::nullopt},
      {"Bearer dXNlcjpzZWNyZXQ=", std::nullopt},
      {"Basicdddd", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Authorization);
    const auto got = parseBasicLogin(c.Authorization);
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (got) {
      EXPECT_EQ(got->User, c.Want->User);
      EXPECT_EQ(got->Password, c.Want->Password);
    }
  }
}

}  // namespace
