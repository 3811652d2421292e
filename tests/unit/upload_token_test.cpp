#include "frame/upload_token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using uploads::TokenState;
using uploads::UploadToken;
using uploads::UploadTokens;

constexpr std::int64_t kNow = 1'800'000'000;

UploadToken sample() {
  return UploadToken{.Id = "0123456789abcdef",
                     .Path = "/in box/r\xc3\xa9sum\xc3\xa9 ?&=#.pdf",
                     .Length = 1234567,
                     .Principal = "team-a.upload_1",
                     .Expires = kNow + 60};
}

TEST(UploadToken, OpensToWhatWasSealedUntilItsExpiry) {
  const UploadTokens tokens("secret", 86400);
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX}) {
    UploadToken t = sample();
    t.Length = length;
    const std::string text = tokens.seal(t);
    // It goes into a path as it is.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    const auto valid = tokens.open(text, t.Expires - 1);
    EXPECT_EQ(valid.State, TokenState::Valid);
    EXPECT_EQ(valid.Token, t);
    // Expired still tells which upload it was, so that its temporary file can go.
    const auto expired = tokens.open(text, t.Expires);
    EXPECT_EQ(expired.State, TokenState::Expired);
    EXPECT_EQ(expired.Token, t);
  }
}

TEST(UploadToken, AnyChangedCharacterVoidsIt) {
  const UploadTokens tokens("secret", 86400);
  const std::string text = tokens.seal(sample());
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const char c : {'A', 'f', '-', '.'}) {
      if (text[i] == c) continue;
      std::string changed = text;
      changed[i] = c;
      EXPECT_EQ(tokens.open(changed, kNow).State, TokenState::Invalid) << "at " << i << ": " << changed;
    }
  }
  for (const std::string& cut : {std::string(), text.substr(0, text.size() - 1), text.substr(1), text + "A",
                                 text.substr(0, text.find('.')), text + "." + text}) {
    EXPECT_EQ(tokens.open(cut, kNow).State, TokenState::Invalid) << cut;
  }
}

TEST(UploadToken, OnlyTheSameSecretOpensIt) {
  const UploadTokens first("secret", 86400);
  const std::string text = first.seal(sample());
  EXPECT_EQ(UploadTokens("secret", 60).open(text, kNow).State, TokenState::Valid);
  EXPECT_EQ(UploadTokens("secreT", 86400).open(text, kNow).State, TokenState::Invalid);
  // Without a secret each process makes its own: another process's token is no token.
  const UploadTokens ownA("", 86400);
  const UploadTokens ownB("", 86400);
  EXPECT_FALSE(ownA.shared());
  EXPECT_TRUE(first.shared());
  EXPECT_EQ(ownA.open(ownA.seal(sample()), kNow).State, TokenState::Valid);
  EXPECT_EQ(ownB.open(ownA.seal(sample()), kNow).State, TokenState::Invalid);
  EXPECT_EQ(ownA.open(text, kNow).State, TokenState::Invalid);
}

TEST(UploadToken, SignedFieldsOutOfShapeAreRefused) {
  const UploadTokens tokens("secret", 86400);
  const auto with = [](auto change) {
    UploadToken t = sample();
    change(t);
    return t;
  };
  const UploadToken cases[] = {
      with([](UploadToken& t) { t.Id = "0123456789ABCDEF"; }),   // upper case
      with([](UploadToken& t) { t.Id = "0123456789abcde"; }),    // short
      with([](UploadToken& t) { t.Id = "../../etc/passwd"; }),
      with([](UploadToken& t) { t.Principal = ""; }),
      with([](UploadToken& t) { t.Path = ""; }),
      with([](UploadToken& t) { t.Path = std::string("/a\0b", 4); }),
      with([](UploadToken& t) { t.Expires = -1; }),
  };
  for (const UploadToken& t : cases) EXPECT_EQ(tokens.open(tokens.seal(t), kNow).State, TokenState::Invalid) << t.Id;
}

}  // namespace
