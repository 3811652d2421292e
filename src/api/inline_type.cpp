#include "api/inline_type.h"

#include <algorithm>
#include <array>
#include <utility>

#include "api/disposition.h"
#include "api/file_item.h"

namespace {

// Text is declared UTF-8 (what the preview reads it as), so that the browser neither guesses an
// encoding from the bytes nor from the reader's locale: non-ASCII text shows as written.
constexpr std::string_view kText = "text/plain; charset=utf-8";

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kInlineTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"pdf", "application/pdf"},
    {"txt", kText},
    {"log", kText},
    {"md", kText},
    // As text rather than text/csv, which browsers save instead of showing.
    {"csv", kText},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    // Opus files are Ogg streams.
    {"opus", "audio/ogg"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    // Its own type: a browser that plays QuickTime shows it, the others offer to save it.
    {"mov", "video/quicktime"},
}};

}  // namespace

std::optional<std::string_view> inlineType(std::string_view filename) {
  const std::string extension = extensionOf(filename);
  const auto it = std::find_if(kInlineTypes.begin(), kInlineTypes.end(),
                               [&](const auto& row) { return row.first == extension; });
  if (it == kInlineTypes.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> inlineParameter(std::string_view value) {
  if (value.empty() || value == "0") return false;
  if (value == "1") return true;
  return std::nullopt;
}

Presentation presentation(std::string_view filename, bool inlineWanted) {
  const std::optional<std::string_view> type = inlineWanted ? inlineType(filename) : std::nullopt;
  if (!type) {
    return Presentation{.ContentType = "application/octet-stream",
                        .Disposition = contentDisposition(filename, DispositionType::Attachment)};
  }
  return Presentation{.ContentType = std::string(*type),
                      .Disposition = contentDisposition(filename, DispositionType::Inline),
                      .Inline = true};
}

void setPresentation(http::ResponseWriter& w, const Presentation& shown) {
  w.header().set("Content-Type", shown.ContentType);
  w.header().set("Content-Disposition", shown.Disposition);
  if (shown.Inline) w.header().set("Content-Security-Policy", "sandbox");
}

void forbidSniffing(http::ResponseWriter& w) { w.header().set("X-Content-Type-Options", "nosniff"); }
