#include "frame/upload_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "frame/signed_link.h"

namespace uploads {
namespace {

// The first field: a token of another layout is refused rather than misread.
constexpr std::string_view kLayout = "u1";
constexpr std::size_t kFields = 6;

// The label keeps the tokens' key apart from the links' signatures under the same secret.
std::string tokenKey(std::string_view secret) {
  std::string message = "vantorel upload token";
  message += '\0';
  return links::hmac(secret, message);
}

std::string randomSecret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the upload tokens' secret");
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool isId(std::string_view id) {
  return id.size() == 16 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Digits only (no sign, no blank), within the type.
template <class Int>
bool readNumber(std::string_view text, Int& out) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The fields, NUL-separated: none but the path may hold a NUL, and the path is last and holds
// none either (no server path does).
std::vector<std::string_view> split(std::string_view payload) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < kFields) {
    const auto nul = payload.find('\0');
    if (nul == std::string_view::npos) break;
    fields.push_back(payload.substr(0, nul));
    payload.remove_prefix(nul + 1);
  }
  fields.push_back(payload);
  return fields;
}

}  // namespace

UploadTokens::UploadTokens(std::string_view secret, std::int64_t lifetimeSec)
    : key_(tokenKey(secret.empty() ? randomSecret() : std::string(secret))),
      lifetimeSec_(lifetimeSec),
      shared_(!secret.empty()) {}

std::string UploadTokens::seal(const UploadToken& token) const {
  const std::string length = std::to_string(token.Length);
  const std::string expires = std::to_string(token.Expires);
  std::string payload(kLayout);
  for (const std::string_view field : {std::string_view(token.Id), std::string_view(length),
                                       std::string_view(expires), std::string_view(token.Principal),
                                       std::string_view(token.Path)}) {
    payload += '\0';
    payload += field;
  }
  return base64url(payload) + "." + base64url(links::hmac(key_, payload));
}

OpenedToken UploadTokens::open(std::string_view text, std::int64_t now) const {
  OpenedToken opened;
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return opened;
  const auto payload = fromBase64url(text.substr(0, dot));
  const auto mac = fromBase64url(text.substr(dot + 1));
  if (!payload || !mac) return opened;
  const std::string expected = links::hmac(key_, *payload);
  if (mac->size() != expected.size() || CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0) {
    return opened;
  }
  const auto fields = split(*payload);
  UploadToken token;
  if (fields.size() != kFields || fields[0] != kLayout || !isId(fields[1]) || !readNumber(fields[2], token.Length) ||
      !readNumber(fields[3], token.Expires) || fields[4].empty() || fields[5].empty() ||
      fields[5].find('\0') != std::string_view::npos) {
    return opened;
  }
  token.Id = fields[1];
  token.Principal = fields[4];
  token.Path = fields[5];
  opened.State = now >= token.Expires ? TokenState::Expired : TokenState::Valid;
  opened.Token = std::move(token);
  return opened;
}

}  // namespace uploads
