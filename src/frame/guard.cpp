#include "frame/guard.h"

#include <string>

#include "frame/reply.h"

namespace {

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

void writeNotAllowed(http::ResponseWriter& w, Right right) {
  writeError(w, 403, "This key may not " + std::string(rightDeed(right)));
}

const Principal* linkOwner(const KeyTable& keys, std::string_view keyName) {
  return keyName.empty() ? keys.defaultEntry() : keys.named(keyName);
}

http::Handler guard(const Access& access, Caller who, std::optional<Right> needs, std::string_view route,
                    GuardedHandler next) {
  if (who == Caller::Anyone) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
      static const Principal nobody;
      next(w, r, nobody);
    };
  }
  const bool linkable = who == Caller::KeyOrLink;
  return [&access, linkable, needs, next = std::move(next), route = std::string(route)](http::ResponseWriter& w,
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
    // Held until the request ends: a reload meanwhile changes nothing for it.
    const std::shared_ptr<const KeyTable> keys = access.Keys.current();
    const auto serve = [&](const Principal& p) {
      if (!p.Name.empty()) w.notePrincipal(p.Name);
      if (needs && !p.Rights.has(*needs)) {
        writeNotAllowed(w, *needs);
        return;
      }
      next(w, r, p);
    };
    const std::string key = presentedKey(r);
    const std::string signature = key.empty() && linkable && access.Links.enabled() ? r.query("signature")
                                                                                     : std::string();
    if (!signature.empty()) {
      const std::string keyName = r.query("key");
      const std::int64_t unixNow = access.Time.UnixSeconds();
      switch (access.Links.check(route, r.query("path"), r.query("expires"), signature, unixNow, keyName)) {
        case links::Check::Valid: {
          // A link runs as the key that made it, as long as that key is in force: removing or
          // renaming a key voids its links.
          const Principal* owner = linkOwner(*keys, keyName);
          if (owner == nullptr) {
            writeError(w, 401, "The key this link was made with is no longer in force");
            return;
          }
          if (owner->Expires && unixNow >= *owner->Expires) {
            w.notePrincipal(owner->Name);
            writeError(w, 401, "Link expired");
            return;
          }
          serve(*owner);
          return;
        }
        case links::Check::Expired:
          writeError(w, 401, "Link expired");
          return;
        case links::Check::Invalid:
          access.Brake.refused(r.Client, now);
          writeError(w, 401, "Invalid link signature");
          return;
      }
    }
    const Principal* found = key.empty() ? nullptr : keys->find(key);
    if (found == nullptr) {
      // A request without a key is no guess (a page asks once before it has one); a wrong key is.
      if (!key.empty()) access.Brake.refused(r.Client, now);
      writeError(w, 401, "Unauthorized: Invalid or missing API Key. Set header 'X-API-Key'.");
      return;
    }
    if (found->Expires && access.Time.UnixSeconds() >= *found->Expires) {
      w.notePrincipal(found->Name);
      writeError(w, 401, "API key expired");
      return;
    }
    serve(*found);
  };
}
