#include "frame/guard.h"

#include <openssl/crypto.h>

#include <string>

#include "frame/reply.h"

namespace {

// Compares in time that depends only on the lengths, so a wrong key's bytes cannot be probed.
bool sameKey(std::string_view presented, std::string_view expected) {
  return presented.size() == expected.size() && CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::string presentedKey(const http::Request& r) {
  std::string key(r.header("X-API-Key"));
  if (key.empty()) {
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view auth = r.header("Authorization");
    if (auth.starts_with(kBearer)) key = auth.substr(kBearer.size());
  }
  if (key.empty()) key = r.query("api_key");
  return key;
}

void setCORS(http::ResponseWriter& w) {
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.header().set("Access-Control-Allow-Headers",
                 "Content-Type, Authorization, X-API-Key, Range, If-None-Match, If-Modified-Since, If-Range");
  // Lets a page on another origin read what a download says about its file.
  w.header().set("Access-Control-Expose-Headers",
                 "Content-Disposition, Content-Range, Accept-Ranges, ETag, Last-Modified, X-File-Name, X-File-Size");
}

}  // namespace

void writeBraked(http::ResponseWriter& w, std::int64_t waitSec) {
  w.header().set("Retry-After", std::to_string(waitSec));
  writeError(w, 429, "Too many failed attempts; retry in " + std::to_string(waitSec) + " s");
}

http::Handler guard(const Access& access, Caller who, std::string_view route, http::Handler next) {
  if (who == Caller::Anyone) return next;
  const bool linkable = who == Caller::KeyOrLink;
  return [&access, linkable, next = std::move(next), route = std::string(route)](http::ResponseWriter& w,
                                                                                 const http::Request& r) {
    setCORS(w);
    if (r.Method == "OPTIONS") {
      w.writeHeader(200);
      return;
    }
    const auto now = access.Time.Steady();
    if (const std::int64_t wait = access.Brake.refusing(r.Client, now); wait > 0) {
      writeBraked(w, wait);
      return;
    }
    const std::string key = presentedKey(r);
    const std::string signature = key.empty() && linkable && access.Links.enabled() ? r.query("signature")
                                                                                     : std::string();
    if (!signature.empty()) {
      switch (access.Links.check(route, r.query("path"), r.query("expires"), signature, access.Time.UnixSeconds())) {
        case links::Check::Valid:
          next(w, r);
          return;
        case links::Check::Expired:
          writeError(w, 401, "Link expired");
          return;
        case links::Check::Invalid:
          access.Brake.refused(r.Client, now);
          writeError(w, 401, "Invalid link signature");
          return;
      }
    }
    if (access.APIKey.empty() || key.empty() || !sameKey(key, access.APIKey)) {
      // A request without a key is no guess (a page asks once before it has one); a wrong key is.
      if (!key.empty()) access.Brake.refused(r.Client, now);
      writeError(w, 401, "Unauthorized: Invalid or missing API Key. Set header 'X-API-Key'.");
      return;
    }
    next(w, r);
  };
}
