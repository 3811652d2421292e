#include "api/ui.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "api/validators.h"
#include "base/embedded_files.h"

namespace {

// The page runs only its own files: no inline script, nothing from elsewhere, no framing. Images
// may also come from blob: URLs, which is how the page shows an image it fetched with the key.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' blob:; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; "
    "object-src 'none'";

std::string_view contentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// A strong tag of the bytes (FNV-1a, 64 bits): the file changes only with the binary.
std::string etagOf(std::string_view data) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char tag[24];
  std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(h));
  return tag;
}

http::Handler serveFile(const EmbeddedFile& file) {
  Validators validators;
  validators.ETag = etagOf(file.Data);
  const std::string_view type = contentType(file.Name);
  return [validators, type, data = file.Data](http::ResponseWriter& w, const http::Request& r) {
    w.header().set("Content-Security-Policy", kPolicy);
    w.header().set("X-Content-Type-Options", "nosniff");
    // The page's download links carry the key in their query (or, with signed links, a signature):
    // no other site may see them.
    w.header().set("Referrer-Policy", "no-referrer");
    w.header().set("Cache-Control", "no-cache");
    w.header().set("ETag", validators.ETag);
    if (notModified(r, validators)) {
      w.writeHeader(304);
      return;
    }
    w.header().set("Content-Type", type);
    w.header().set("Content-Length", std::to_string(data.size()));
    w.writeHeader(200);
    if (r.Method != "HEAD") (void)w.write(data);
  };
}

}  // namespace

void registerUI(http::Router& router) {
  router.handle("/ui", [](http::ResponseWriter& w, const http::Request& r) {
    w.header().set("Location", r.RawQuery.empty() ? std::string("/ui/") : "/ui/?" + r.RawQuery);
    w.writeHeader(301);
  });
  for (const EmbeddedFile& file : embeddedWebFiles()) {
    router.handle("/ui/" + std::string(file.Name), serveFile(file));
    if (file.Name == "index.html") router.handle("/ui/", serveFile(file));
  }
}
