#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Download links that carry their own permission in place of the key: an HMAC-SHA256 under a
// secret over the route, the exact path, the expiry (UNIX seconds) and whether the file is shown
// in the browser (inline=1), base64url without padding. Instances that share the secret accept
// each other's links.
namespace links {

// HMAC-SHA256 of message under key, as raw bytes.
std::string hmac(std::string_view key, std::string_view message);

// shown: the link is inline=1's; the signature of one that is not stays as links were before.
std::string signature(std::string_view secret, std::string_view route, std::string_view path, std::int64_t expires,
                      bool shown = false);

enum class Check { Valid, Expired, Invalid };

// What a presented link is worth at now (UNIX seconds): Invalid when the expiry is no number
// or the signature does not match (compared in constant time), else Expired from its expiry on.
Check check(std::string_view secret, std::string_view route, std::string_view path, std::string_view expires,
            std::string_view signature, std::int64_t now, bool shown = false);

// The link's URL: route?path=…&expires=…[&inline=1]&signature=…, the path percent-escaped.
std::string url(std::string_view secret, std::string_view route, std::string_view path, std::int64_t expires,
                bool shown = false);

// The key a link belongs to when it names none: API_KEY's, whose links were signed with the
// secret itself before keys had names, so those links keep working.
inline constexpr std::string_view kDefaultKeyName = "default";

// The secret the links of the key named keyName are signed with: HMAC-SHA256 under secret of a
// fixed label and the name, so that each key's links are its own and go with the key; the
// default key's is secret itself.
std::string keySecret(std::string_view secret, std::string_view keyName);

// The service's signer: its secret and the longest life a link may have. Without a secret it
// signs nothing and every link is refused. A link of a key other than the default one carries
// its name (key=…) and is signed with that key's secret.
class Signer {
 public:
  Signer(std::string secret, std::int64_t maxAgeSec) : secret_(std::move(secret)), maxAgeSec_(maxAgeSec) {}

  [[nodiscard]] bool enabled() const { return !secret_.empty(); }
  [[nodiscard]] std::int64_t maxAgeSec() const { return maxAgeSec_; }
  // route?path=…&expires=…[&key=…][&inline=1]&signature=….
  [[nodiscard]] std::string url(std::string_view route, std::string_view path, std::int64_t expires,
                                std::string_view keyName = kDefaultKeyName, bool shown = false) const;
  // keyName: what the link's key parameter says (empty: the default key); shown: whether it says
  // inline=1.
  [[nodiscard]] Check check(std::string_view route, std::string_view path, std::string_view expires,
                            std::string_view signature, std::int64_t now, std::string_view keyName = {},
                            bool shown = false) const;

 private:
  std::string secret_;
  std::int64_t maxAgeSec_;
};

}  // namespace links
