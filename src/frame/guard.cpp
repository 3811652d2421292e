#include "frame/guard.h"

#include <string>

#include "frame/basic_login.h"
#include "frame/reply.h"

namespace {

// The key of a request: X-API-Key, else Authorization: Bearer (or, where allowed, a Basic login's
// password), else (where allowed) api_key.
std::string presentedKey(const http::Request& r, bool queryAllowed, bool basicAllowed) {
  std::string key(r.header("X-API-Key"));
  if (key.empty()) {
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view auth = r.header("Authorization");
    if (auth.starts_with(kBearer)) {
      key = auth.substr(kBearer.size());
    } else if (basicAllowed) {
      if (auto login = parseBasicLogin(auth)) key = std::move(login->Password);
    }
  }
  if (key.empty() && queryAllowed) key = r.query("api_key");
  return key;
}

void setCORS(http::ResponseWriter& w) {
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  w.header().set("Access-Control-Allow-Headers",
                 "Content-Type, Authorization, X-API-Key, Range, If-None-Match, If-Modified-Since, If-Range, "
                 "If-Match, Upload-Length, Upload-Offset, Upload-Metadata, Upload-Defer-Length, Tus-Resumable, "
                 "X-HTTP-Method-Override");
  // Lets a page on another origin read what a download says about its file, and where an upload is.
  w.header().set("Access-Control-Expose-Headers",
                 "Content-Disposition, Content-Range, Accept-Ranges, ETag, Last-Modified, X-File-Name, X-File-Size, "
                 "Location, Upload-Offset, Upload-Length, Upload-Expires, Tus-Resumable, Tus-Version, Tus-Extension, "
                 "Tus-Max-Size");
}

// The Allow header of a route that answers only methods.
std::string allowed(std::string_view methods) { return std::string(methods) + ", OPTIONS"; }

// Refuses a method the route does not answer: 405 with the methods it does. False when refused.
bool methodServed(std::string_view methods, http::ResponseWriter& w, const http::Request& r) {
  if (methodAllowed(methods, r.Method)) return true;
  w.header().set("Allow", allowed(methods));
  writeError(w, 405, "Method not allowed; this route answers " + allowed(methods));
  return false;
}

}  // namespace

void writeBraked(http::ResponseWriter& w, std::int64_t waitSec) {
  w.header().set("Retry-After", std::to_string(waitSec));
  writeError(w, 429, "Too many failed attempts; retry in " + std::to_string(waitSec) + " s");
}

void writeNotAllowed(http::ResponseWriter& w, Right right) {
  writeError(w, 403, "This key may not " + std::string(rightDeed(right)));
}

bool methodAllowed(std::string_view methods, std::string_view method) {
  if (methods.empty()) return true;
  while (!methods.empty()) {
    const auto comma = methods.find(',');
    std::string_view one = methods.substr(0, comma);
    while (one.starts_with(' ')) one.remove_prefix(1);
    while (one.ends_with(' ')) one.remove_suffix(1);
    if (one == method) return true;
    methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 1);
  }
  return false;
}

const Principal* linkOwner(const KeyTable& keys, std::string_view keyName) {
  return keyName.empty() ? keys.defaultEntry() : keys.named(keyName);
}

http::Handler guard(const Access& access, GuardRules rules, GuardedHandler next) {
  const std::string methods(rules.Methods);
  if (rules.Who == Caller::Anyone) {
    return [methods, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
      static const Principal nobody;
      if (r.Method != "OPTIONS" && !methodServed(methods, w, r)) return;
      next(w, r, nobody);
    };
  }
  const bool linkable = rules.Who == Caller::KeyOrLink;
  const bool headerOnly = rules.Who == Caller::KeyInHeader;
  const bool basic = rules.BasicLogin;
  const bool optionsServed = rules.OptionsServed;
  return [&access, linkable, headerOnly, basic, optionsServed, methods, needs = rules.Needs,
          preflight = std::move(rules.Preflight), next = std::move(next),
          route = std::string(rules.Route)](http::ResponseWriter& w, const http::Request& r) {
    setCORS(w);
    const auto refuseLogin = [&](std::string_view text) {
      if (basic) w.header().set("WWW-Authenticate", "Basic realm=\"" + std::string(kBasicRealm) + "\"");
      writeError(w, 401, std::string(text));
    };
    if (r.Method == "OPTIONS" && (!optionsServed || !r.header("Access-Control-Request-Method").empty())) {
      if (!methods.empty()) w.header().set("Allow", allowed(methods));
      if (preflight) preflight(w);
      w.writeHeader(200);
      return;
    }
    if (!methodServed(methods, w, r)) return;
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
    // Refused whatever the headers say: the key is in the address already. No guess for the brake.
    if (headerOnly && (!r.query("api_key").empty() || !r.query("signature").empty())) {
      writeError(w, 401,
                 "Writes need the key in a header (X-API-Key or Authorization: Bearer); a key in the address or a "
                 "signed link cannot write");
      return;
    }
    const std::string key = presentedKey(r, !headerOnly, basic);
    const std::string signature = key.empty() && linkable && access.Links.enabled() ? r.query("signature")
                                                                                     : std::string();
    if (!signature.empty()) {
      const std::string keyName = r.query("key");
      const std::int64_t unixNow = access.Time.UnixSeconds();
      // inline=1 is signed too, so that no link can be turned between saved and shown.
      const bool shown = r.query("inline") == "1";
      switch (access.Links.check(route, r.query("path"), r.query("expires"), signature, unixNow, keyName, shown)) {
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
      refuseLogin("Unauthorized: Invalid or missing API Key. Set header 'X-API-Key'.");
      return;
    }
    if (found->Expires && access.Time.UnixSeconds() >= *found->Expires) {
      w.notePrincipal(found->Name);
      refuseLogin("API key expired");
      return;
    }
    serve(*found);
  };
}
