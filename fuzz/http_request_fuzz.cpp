// A request as the server hands it to the route table, built from text lines:
//   method
//   request target ("/path?query")
//   header fields, one "Name: value" a line
// The path is percent-decoded and the query kept raw, as the server does after Beast has parsed
// the request. The router serves it with the access guard in front of two API routes and a
// catch-all status route; a recording writer keeps what would go on the wire.
//
// Checked: path cleaning is idempotent, rooted and free of dot and empty segments; escaping a
// path decodes back to it and yields only URL-safe bytes; a redirect goes to the clean path
// (so following it cannot loop), is never protocol-relative, carries the raw query, and has no
// CR or LF when the target is one Beast accepts; every header value written is one line without
// blanks at its ends; the guard lets a request through only if it presented the key somewhere,
// always lets the first X-API-Key through when it is the key, and answers the rest 401 in JSON.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/config.h"
#include "frame/guard.h"
#include "fuzz_check.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/url.h"

namespace {

using fuzz::require;

constexpr std::string_view kKey = "fuzz-key-1";

class RecordingWriter final : public http::ResponseWriter {
 public:
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    committed_ = headers_.all();
  }
  Result<void> write(std::string_view data) override {
    writeHeader(200);
    body_ += data;
    return {};
  }

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> committed_;
  std::string body_;

  [[nodiscard]] const std::string* committed(std::string_view name) const {
    for (const auto& [n, v] : committed_) {
      if (http::equalsIgnoreCase(n, name)) return &v;
    }
    return nullptr;
  }
};

bool apiCalled = false;

// The router of the service in miniature: two guarded API routes and the catch-all. Both
// handlers put request-derived text into a header, as the download does with a file name.
const http::Router& router() {
  static const http::Router r = [] {
    http::Router router;
    const auto api = [](http::ResponseWriter& w, const http::Request& req) {
      apiCalled = true;
      w.header().set("Content-Disposition", "attachment; filename=\"" + req.query("path") + "\"");
      (void)w.write("api");
    };
    router.handle("/api/sftp/list", authMiddleware(api));
    router.handle("/api/sftp/download", authMiddleware(api));
    router.handle("/", [](http::ResponseWriter& w, const http::Request& req) {
      w.header().set("X-Echo", req.query("name"));
      (void)w.write("ok");
    });
    return router;
  }();
  return r;
}

// The bytes Beast accepts in a request target: visible ASCII and anything from 0x80 up.
bool beastTarget(std::string_view t) {
  return std::ranges::all_of(t, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c > 0x20 && c < 0x7F) || c >= 0x80;
  });
}

bool hasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void checkCleanPath(std::string_view path) {
  const std::string c = http::cleanPath(path);
  require(c.starts_with('/'), "a clean path is rooted");
  require(http::cleanPath(c) == c, "cleanPath is idempotent");
  require(c.find("//") == std::string::npos, "no empty segments");
  require(c.find("/./") == std::string::npos && c.find("/../") == std::string::npos, "no dot segments");
  require(!c.ends_with("/.") && !c.ends_with("/.."), "no dot segment at the end");
  if (c != "/") require(c.ends_with('/') == path.ends_with('/'), "a trailing slash is kept, and only that");
}

bool urlSafe(std::string_view e) {
  for (std::size_t i = 0; i < e.size(); ++i) {
    const auto c = static_cast<unsigned char>(e[i]);
    if (c == '%') {
      const auto hex = [&](std::size_t j) {
        return j < e.size() && std::string_view("0123456789ABCDEF").find(e[j]) != std::string_view::npos;
      };
      if (!hex(i + 1) || !hex(i + 2)) return false;
      continue;
    }
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"#<>?[\\]^`{|}").find(e[i]) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void checkEscapePath(std::string_view path) {
  const std::string e = http::escapePath(path);
  require(urlSafe(e), "an escaped path has only URL-safe bytes");
  const auto back = http::unescape(e, false);
  require(back && *back == path, "an escaped path decodes back to itself");
}

// In a query '+' is a blank: decoding must equal decoding with each '+' written as "%20".
void checkQueryDecoding(std::string_view raw) {
  std::string plusAsEscape;
  for (const char c : raw) plusAsEscape += c == '+' ? std::string_view("%20") : std::string_view(&c, 1);
  require(http::unescape(raw, true) == http::unescape(plusAsEscape, false), "'+' decodes as a blank in a query");
}

void checkWritten(const RecordingWriter& w) {
  for (const auto& [name, value] : w.committed_) {
    const std::string v = http::sanitizeHeaderValue(value);
    require(!hasCrLf(v), "a written header value has no CR or LF");
    require(trimBlanks(v) == v, "a written header value has no blanks at its ends");
    require(http::sanitizeHeaderValue(v) == v, "sanitizing is idempotent");
  }
}

void checkGuard(const RecordingWriter& w, const http::Request& r) {
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}) {
    require(w.committed(name) != nullptr, "CORS headers on every guarded reply");
  }
  if (r.Method == "OPTIONS") {
    require(w.status_ == 200 && !apiCalled, "a preflight is answered by the guard");
    return;
  }
  std::optional<std::string_view> firstApiKey;
  bool presented = false;
  for (const auto& [n, v] : r.Fields) {
    if (http::equalsIgnoreCase(n, "X-API-Key") && !firstApiKey) firstApiKey = v;
    if (http::equalsIgnoreCase(n, "X-API-Key") && v == kKey) presented = true;
    if (http::equalsIgnoreCase(n, "Authorization") && v == "Bearer " + std::string(kKey)) presented = true;
  }
  for (const auto& [n, v] : http::parseQuery(r.RawQuery)) presented |= n == "api_key" && v == kKey;
  if (apiCalled) require(presented, "the handler runs only for a request that presented the key");
  if (firstApiKey == kKey) require(apiCalled, "the key in the first X-API-Key is accepted");
  if (!apiCalled) {
    require(w.status_ == 401, "a refused request gets 401");
    const std::string* type = w.committed("Content-Type");
    require(type && *type == "application/json", "the refusal is JSON");
    require(w.body_.starts_with("{\"message\":") && w.body_.ends_with(",\"success\":false}\n"), "refusal body");
  }
}

void checkRedirect(const RecordingWriter& w, const http::Request& r, bool legalTarget) {
  require(w.status_ == 301, "an unclean path is redirected");
  const std::string* loc = w.committed("Location");
  require(loc != nullptr, "a redirect has a Location");
  if (legalTarget) require(!hasCrLf(*loc), "Location has no CR or LF");
  require(!loc->starts_with("//") && !loc->starts_with("/\\"), "Location is not protocol-relative");
  const auto q = loc->find('?');
  const auto followed = http::unescape(std::string_view(*loc).substr(0, q), false);
  const std::string clean = http::cleanPath(r.Path);
  require(followed && *followed == clean, "following the redirect reaches the clean path");
  if (r.RawQuery.empty()) {
    require(q == std::string::npos, "no query added");
  } else {
    require(q != std::string::npos && loc->substr(q + 1) == r.RawQuery, "the raw query is carried over");
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cfg.APIKey = std::string(kKey);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (in.size() < 2) return 0;
  const std::string_view target = in[1];
  const auto q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  const std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  checkQueryDecoding(rawQuery);
  auto path = http::unescape(rawPath, false);
  if (!path) return 0;  // the server answers 400 before routing
  checkCleanPath(*path);
  checkEscapePath(*path);

  http::Request r;
  r.Method = std::string(in[0]);
  r.Path = std::move(*path);
  r.RawQuery = std::string(rawQuery);
  for (std::size_t i = 2; i < in.size(); ++i) {
    const auto colon = in[i].find(':');
    if (colon == std::string_view::npos) continue;
    r.Fields.emplace_back(std::string(in[i].substr(0, colon)), std::string(trimBlanks(in[i].substr(colon + 1))));
  }

  apiCalled = false;
  RecordingWriter w;
  router().serve(w, r);
  require(w.status_ != 0, "every request is answered");
  checkWritten(w);

  if (r.Method != "CONNECT" && http::cleanPath(r.Path) != r.Path) {
    checkRedirect(w, r, beastTarget(target));
    require(!apiCalled, "a redirect runs no handler");
  } else if (r.Path == "/api/sftp/list" || r.Path == "/api/sftp/download") {
    checkGuard(w, r);
  } else {
    require(!apiCalled && w.status_ == 200 && w.body_ == "ok", "any other path gets the status route");
  }
  return 0;
}
