// Raw bytes as a client sends them on one connection, read request after request by the
// server's own request reader, in one piece or in small pieces (by the input's length). Each
// request read is handed to the route table; the router serves it with the access guard in
// front of two API routes, a write route (its own methods, the key in a header only, a handler
// that reads the body) and a catch-all status route; a recording writer keeps what would go on
// the wire. Inputs run up to 1 MiB, past the header limit.
//
// Checked: reading never throws and a refusal carries a status the server answers with; a
// request read has a header block under the limit, Host once (HTTP/1.1 needs one), and a
// Transfer-Encoding only when it ends in chunked, so no body is taken for a request; the read
// buffer never holds more than the header limit. Path cleaning is idempotent, rooted and free of
// dot and empty segments; escaping a path decodes back to it and yields only URL-safe bytes; a
// redirect goes to the clean path (so following it cannot loop), is never protocol-relative,
// carries the raw query, and has no CR or LF; every header value written is one line without
// blanks at its ends; the guard lets a request through only if it presented the key somewhere,
// always lets the first X-API-Key through when it is the key, and answers the rest 401 in JSON;
// the write route answers another method 405 with Allow and refuses a key or signature in the
// query; a body the handler read leaves nothing pending.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/guard.h"
#include "http/body_reader.h"
#include "http/byte_sink.h"
#include "fuzz_check.h"
#include "http/headers.h"
#include "http/memory_stream.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/url.h"

namespace {

using fuzz::require;

constexpr std::string_view kKey = "fuzz-key-1";
constexpr std::string_view kWriteRoute = "/api/sftp/file";
constexpr std::string_view kWriteMethods = "PUT, DELETE";

// Takes the "100 Continue" a body read may send, and drops it.
class NullSink final : public http::ByteSink {
 public:
  using ByteSink::write;
  Result<void> write(std::span<const std::string_view>) override { return {}; }
};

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
  void abort() override { writeHeader(200); }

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

// What the guard checks with: the one key, no links, and no brake (every input comes from one
// address, so a brake on guessed keys would soon answer them all 429).
const Access& access() {
  static const Clock clock = Clock::system();
  static const links::Signer signer("", 1);
  static FailureBrake brake(0, std::chrono::seconds(1));
  static KeyFile keys("", std::string(kKey), clock, [](const std::string&) {});
  static const Access a{.Keys = keys, .Links = signer, .Brake = brake, .Time = clock};
  return a;
}

// The router of the service in miniature: two guarded API routes and the catch-all. Both
// handlers put request-derived text into a header, as the download does with a file name.
const http::Router& router() {
  static const http::Router r = [] {
    http::Router router;
    const auto api = [](http::ResponseWriter& w, const http::Request& req, const Principal&) {
      apiCalled = true;
      w.header().set("Content-Disposition", "attachment; filename=\"" + req.query("path") + "\"");
      (void)w.write("api");
    };
    router.handle("/api/sftp/list",
                  guard(access(), {.Who = Caller::Key, .Needs = Right::Read, .Route = "/api/sftp/list"}, api));
    router.handle("/api/sftp/download",
                  guard(access(), {.Who = Caller::KeyOrLink, .Needs = Right::Read, .Route = "/api/sftp/download"}, api));
    // A write route: methods of its own, the key in a header only, and a handler that reads the body.
    const auto put = [](http::ResponseWriter& w, const http::Request& req, const Principal&) {
      apiCalled = true;
      std::byte piece[4096];
      for (;;) {
        auto n = req.Body->read(piece);
        if (!n || *n == 0) break;
      }
      (void)w.write("put");
    };
    router.handle(std::string(kWriteRoute),
                  guard(access(), {.Who = Caller::KeyInHeader, .Route = kWriteRoute, .Methods = kWriteMethods}, put));
    router.handle("/", [](http::ResponseWriter& w, const http::Request& req) {
      w.header().set("X-Echo", req.query("name"));
      (void)w.write("ok");
    });
    return router;
  }();
  return r;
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

void checkGuard(const RecordingWriter& w, const http::Request& r, bool writeRoute) {
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}) {
    require(w.committed(name) != nullptr, "CORS headers on every guarded reply");
  }
  if (r.Method == "OPTIONS") {
    require(w.status_ == 200 && !apiCalled, "a preflight is answered by the guard");
    return;
  }
  if (writeRoute && !methodAllowed(kWriteMethods, r.Method)) {
    const std::string* allow = w.committed("Allow");
    require(w.status_ == 405 && !apiCalled, "a method the route does not answer gets 405");
    require(allow && *allow == std::string(kWriteMethods) + ", OPTIONS", "a 405 names the methods in Allow");
    return;
  }
  std::optional<std::string_view> firstApiKey;
  bool presented = false;
  for (const auto& [n, v] : r.Fields) {
    if (http::equalsIgnoreCase(n, "X-API-Key") && !firstApiKey) firstApiKey = v;
    if (http::equalsIgnoreCase(n, "X-API-Key") && v == kKey) presented = true;
    if (http::equalsIgnoreCase(n, "Authorization") && v == "Bearer " + std::string(kKey)) presented = true;
  }
  bool inAddress = false;  // a key or a signature in the query
  for (const auto& [n, v] : http::parseQuery(r.RawQuery)) {
    presented |= !writeRoute && n == "api_key" && v == kKey;
    inAddress |= (n == "api_key" || n == "signature") && !v.empty() && r.query(n) == v;
  }
  if (writeRoute && inAddress) require(!apiCalled && w.status_ == 401, "a write refuses a key in the address");
  if (apiCalled) require(presented, "the handler runs only for a request that presented the key");
  if (firstApiKey == kKey && !(writeRoute && inAddress)) require(apiCalled, "the key in the first X-API-Key is accepted");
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

// The Transfer-Encoding of a request read must end in chunked, the one framing the reader follows.
void checkTransferEncoding(const http::Request& r) {
  std::string codings;
  for (const auto& [n, v] : r.Fields) {
    if (http::equalsIgnoreCase(n, "Transfer-Encoding")) codings += "," + v;
  }
  if (codings.empty()) return;
  std::string_view last;
  for (std::string_view rest(codings); !rest.empty();) {
    const auto comma = rest.find(',');
    if (const auto element = trimBlanks(rest.substr(0, comma)); !element.empty()) last = element;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  require(http::equalsIgnoreCase(last, "chunked"), "a request read ends its codings in chunked");
}

void checkHost(const http::Request& r, bool http11) {
  int hosts = 0;
  for (const auto& [n, v] : r.Fields) hosts += http::equalsIgnoreCase(n, "Host") ? 1 : 0;
  require(hosts <= 1 && (hosts == 1 || !http11), "a request read has Host once, or none in HTTP/1.0");
}

void route(const http::Request& r) {
  checkQueryDecoding(r.RawQuery);
  checkCleanPath(r.Path);
  checkEscapePath(r.Path);

  apiCalled = false;
  RecordingWriter w;
  router().serve(w, r);
  require(w.status_ != 0, "every request is answered");
  checkWritten(w);

  if (r.Method != "CONNECT" && http::cleanPath(r.Path) != r.Path) {
    checkRedirect(w, r, true);  // Beast accepted the target
    require(!apiCalled, "a redirect runs no handler");
  } else if (r.Path == "/api/sftp/list" || r.Path == "/api/sftp/download" || r.Path == kWriteRoute) {
    checkGuard(w, r, r.Path == kWriteRoute);
  } else {
    require(!apiCalled && w.status_ == 200 && w.body_ == "ok", "any other path gets the status route");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Inputs as long as 1 MiB, unless the run sets its own bound: header blocks past the limit
  // and bodies behind them need room.
  static std::vector<char*> args;
  static char maxLen[] = "-max_len=1048576";
  args.assign(*argv, *argv + *argc);
  if (std::none_of(args.begin(), args.end(), [](const char* a) { return std::string_view(a).starts_with("-max_len="); })) {
    args.insert(args.begin() + 1, maxLen);
  }
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  http::MemoryStream stream(bytes, size % 3 == 0 ? 7 : size);
  boost::beast::flat_buffer buffer(http::kHeaderLimit);
  for (;;) {
    http::RequestReader reader(stream, buffer);
    http::Request r;
    auto read = reader.readHead(r);
    if (read) {
      checkTransferEncoding(r);
      checkHost(r, reader.http11());
      std::size_t fieldBytes = r.Method.size() + r.RawPath.size() + r.RawQuery.size();
      for (const auto& [n, v] : r.Fields) fieldBytes += n.size() + v.size();
      require(fieldBytes < http::kHeaderLimit, "a request read has a header block under the limit");
      // The handler may read the body; the server then drops a small rest or closes.
      NullSink continues;
      http::BodyReader body(reader, continues);
      r.Body = &body;
      route(r);
      using Rest = http::BodyReader<http::MemoryStream>::Rest;
      const Rest rest = body.rest();
      require(rest != Rest::None || !reader.bodyPending(), "a body with nothing left has been read to its end");
      if (rest == Rest::Close || (rest == Rest::Drop && !body.dropRest())) return 0;
    }
    require(buffer.size() <= http::kHeaderLimit, "the read buffer stays within the header limit");
    if (!read) {
      const int status = read.error().Status;
      require(status == 0 || status == 400 || status == 431 || status == 501, "a refusal the server answers");
      return 0;
    }
    if (reader.bodyPending() || !reader.keepAlive()) return 0;  // the connection closes here
  }
}
