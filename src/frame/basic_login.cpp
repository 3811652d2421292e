#include "frame/basic_login.h"

#include "base/base64.h"

namespace {

bool startsWithBasic(std::string_view v) {
  constexpr std::string_view kScheme = "basic ";
  if (v.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<BasicLogin> parseBasicLogin(std::string_view authorization) {
  if (!startsWithBasic(authorization)) return std::nullopt;
  std::string_view token = authorization.substr(6);
  while (token.starts_with(' ')) token.remove_prefix(1);
  while (token.ends_with(' ')) token.remove_suffix(1);
  const auto text = fromBase64(token);
  if (!text) return std::nullopt;
  const auto colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicLogin{.User = text->substr(0, colon), .Password = text->substr(colon + 1)};
}
