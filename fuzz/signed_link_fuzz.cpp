// The input gives, through libFuzzer's FuzzedDataProvider, a secret, a route, a path, an expiry
// and the time, then a presented expiry text and signature, then how to alter a genuine link.
//
// Checked: a presented link is Valid or Expired only when its expiry text is a decimal number
// and the signature is the one made for that number (a strict reader here, not parseDecimal),
// and which of the two follows from the time alone; url gives route?path=…&expires=…&signature=…
// whose query, decoded as the server decodes it, is exactly the link, which checks out; a
// genuine link with its secret, route, path, expiry or signature altered, or with the bytes of
// its route, path and expiry split differently between them, is never Valid.

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/signed_link.h"
#include "fuzz_check.h"
#include "http/url.h"

namespace {

using fuzz::require;
using links::Check;

// An optional '+' or '-' and one or more digits, within 64 bits.
std::optional<std::int64_t> strictNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Check expected(std::int64_t expires, std::int64_t now) { return now >= expires ? Check::Expired : Check::Valid; }

void checkPresented(std::string_view secret, std::string_view route, std::string_view path, std::string_view expires,
                    std::string_view presented, std::int64_t now) {
  const Check got = links::check(secret, route, path, expires, presented, now);
  const auto number = strictNumber(expires);
  const bool genuine = number && presented == links::signature(secret, route, path, *number);
  require(genuine ? got == expected(*number, now) : got == Check::Invalid, "a presented link is judged right");
}

void checkRoundTrip(std::string_view secret, std::string_view route, std::string_view path, std::int64_t expires,
                    std::int64_t now) {
  const std::string signature = links::signature(secret, route, path, expires);
  require(signature.size() == 43 && signature.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                  "0123456789-_") == std::string::npos,
          "a signature is 43 characters of base64url");
  const std::string url = links::url(secret, route, path, expires);
  require(url.starts_with(route) && url.size() > route.size() && url[route.size()] == '?', "url is route?query");
  const auto query = http::parseQuery(std::string_view(url).substr(route.size() + 1));
  const std::string expiresText = std::to_string(expires);
  using Pair = std::pair<std::string, std::string>;
  require(query.size() == 3 && query[0] == Pair("path", path) && query[1] == Pair("expires", expiresText) &&
              query[2] == Pair("signature", signature),
          "the query decodes to the link's path, expiry and signature");
  require(links::check(secret, route, path, expiresText, signature, now) == expected(expires, now),
          "a link checks out as it was made");
}

void checkAltered(FuzzedDataProvider& in, std::string secret, std::string route, std::string path,
                  std::int64_t expires) {
  std::string signature = links::signature(secret, route, path, expires);
  std::string expiresText = std::to_string(expires);
  const auto flip = [&](std::string& s) {
    if (s.empty()) {
      // Not a NUL: HMAC pads a short secret with NULs, so "" and "\0" are one secret.
      s.push_back(static_cast<char>(in.ConsumeIntegralInRange<unsigned char>(1, 255)));
      return;
    }
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, s.size() - 1);
    s[at] = static_cast<char>(s[at] ^ in.ConsumeIntegralInRange<unsigned char>(1, 255));
  };
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: flip(secret); break;
    case 1: flip(route); break;
    case 2: flip(path); break;
    case 3: path += in.ConsumeRandomLengthString(8).append(1, '/'); break;  // longer, never the same
    case 4: expiresText = std::to_string(expires ^ (std::int64_t{1} << in.ConsumeIntegralInRange(0, 62))); break;
    case 5: flip(signature); break;
    // The same bytes split differently between the parts.
    case 6:
      if (path.empty() || path.front() == '\0') return;  // routes hold no NUL
      route += path.front();
      path.erase(0, 1);
      break;
    default:
      if (path.empty() || !strictNumber(std::string(1, path.back()) + expiresText)) return;
      expiresText.insert(0, 1, path.back());
      path.pop_back();
      break;
  }
  // Long before the expiry, so that only the signature can make it Invalid.
  require(links::check(secret, route, path, expiresText, signature, INT64_MIN) == Check::Invalid,
          "an altered link is never Valid");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string secret = in.ConsumeRandomLengthString(64);
  const std::string route = in.ConsumeRandomLengthString(32);
  const std::string path = in.ConsumeRandomLengthString(256);
  const auto expires = in.ConsumeIntegral<std::int64_t>();
  const auto now = in.ConsumeIntegral<std::int64_t>();
  const std::string presentedExpires = in.ConsumeRandomLengthString(32);
  const std::string presented = in.ConsumeRandomLengthString(64);

  checkPresented(secret, route, path, presentedExpires, presented, now);
  checkPresented(secret, route, path, std::to_string(expires), presented, now);
  checkRoundTrip(secret, route, path, expires, now);
  checkAltered(in, secret, route, path, expires);
  return 0;
}
