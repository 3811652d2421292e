#include "frame/signed_link.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/decimal.h"
#include "http/url.h"

namespace links {

std::string hmac(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

namespace {

// route?path=…&expires=…[&key=…][&inline=1]&signature=…, the path and the key's name
// percent-escaped.
std::string linkURL(std::string_view route, std::string_view path, std::int64_t expires, std::string_view keyName,
                    bool shown, std::string_view sig) {
  std::string out(route);
  out += "?path=";
  out += http::escapeQueryValue(path);
  out += "&expires=";
  out += std::to_string(expires);
  if (!keyName.empty()) {
    out += "&key=";
    out += http::escapeQueryValue(keyName);
  }
  if (shown) out += "&inline=1";
  out += "&signature=";
  out += sig;
  return out;
}

}  // namespace

std::string signature(std::string_view secret, std::string_view route, std::string_view path, std::int64_t expires,
                      bool shown) {
  // Route and expiry hold no NUL, so the NULs keep the parts apart whatever the path holds; a
  // link to be shown has a fourth part, so that its signature is no other link's.
  std::string message(route);
  message += '\0';
  message += path;
  message += '\0';
  message += std::to_string(expires);
  if (shown) {
    message += '\0';
    message += "inline";
  }
  return base64url(hmac(secret, message));
}

Check check(std::string_view secret, std::string_view route, std::string_view path, std::string_view expires,
            std::string_view presented, std::int64_t now, bool shown) {
  const Decimal when = parseDecimal(expires);
  if (when.State != Decimal::Status::Ok) return Check::Invalid;
  const std::string expected = signature(secret, route, path, when.Value, shown);
  if (presented.size() != expected.size() || CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) != 0) {
    return Check::Invalid;
  }
  return now >= when.Value ? Check::Expired : Check::Valid;
}

std::string url(std::string_view secret, std::string_view route, std::string_view path, std::int64_t expires,
                bool shown) {
  return linkURL(route, path, expires, {}, shown, signature(secret, route, path, expires, shown));
}

std::string keySecret(std::string_view secret, std::string_view keyName) {
  if (keyName == kDefaultKeyName) return std::string(secret);
  // The label keeps these secrets apart from any other use of the same secret.
  std::string message = "vantorel link key";
  message += '\0';
  message += keyName;
  return hmac(secret, message);
}

std::string Signer::url(std::string_view route, std::string_view path, std::int64_t expires,
                        std::string_view keyName, bool shown) const {
  if (keyName == kDefaultKeyName) return links::url(secret_, route, path, expires, shown);
  return linkURL(route, path, expires, keyName, shown,
                 signature(keySecret(secret_, keyName), route, path, expires, shown));
}

Check Signer::check(std::string_view route, std::string_view path, std::string_view expires,
                    std::string_view presented, std::int64_t now, std::string_view keyName,
                    bool shown) const {
  if (!enabled()) return Check::Invalid;
  return links::check(keySecret(secret_, keyName.empty() ? kDefaultKeyName : keyName), route, path, expires,
                      presented, now, shown);
}

}  // namespace links
