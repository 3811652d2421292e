#include "api/api_document.h"

#include <string_view>

#include "api/handlers.h"
#include "base/version.h"

namespace {

// What the source holds in place of the version, which has its one home in the build.
constexpr std::string_view kVersionMark = "\"version\": \"BUILD_VERSION\"";

}  // namespace

std::string apiDocument() {
  std::string text(embeddedApiDocument().front().Data);
  if (const auto at = text.find(kVersionMark); at != std::string::npos) {
    text.replace(at, kVersionMark.size(), "\"version\": \"" + std::string(kVersion) + "\"");
  }
  return text;
}

// The API document: it holds no secret, so it is served to anyone.
void handleApiDocument(const Services&, const Principal&, http::ResponseWriter& w, const http::Request& r) {
  const std::string text = apiDocument();
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(text.size()));
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  if (r.Method != "HEAD") (void)w.write(text);
}
