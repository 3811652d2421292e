#include "frame/guard.h"

#include <string>

#include "frame/config.h"
#include "frame/reply.h"

namespace {

// Compares in time that depends only on the lengths, so a wrong key's bytes cannot be probed.
bool sameKey(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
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

}  // namespace

http::Handler authMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.header().set("Access-Control-Allow-Headers",
                   "Content-Type, Authorization, X-API-Key, Range, If-None-Match, If-Modified-Since, If-Range");
    // Lets a page on another origin read what a download says about its file.
    w.header().set("Access-Control-Expose-Headers",
                   "Content-Disposition, Content-Range, Accept-Ranges, ETag, Last-Modified, X-File-Name, X-File-Size");
    if (r.Method == "OPTIONS") {
      w.writeHeader(200);
      return;
    }
    const std::string key = presentedKey(r);
    if (cfg.APIKey.empty() || key.empty() || !sameKey(key, cfg.APIKey)) {
      writeError(w, 401, "Unauthorized: Invalid or missing API Key. Set header 'X-API-Key'.");
      return;
    }
    next(w, r);
  };
}
