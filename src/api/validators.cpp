#include "api/validators.h"

#include <cstdio>

#include "api/known_size.h"
#include "base/time_text.h"
#include "http/headers.h"

namespace {

// An entity tag without its weakness mark, for the weak comparison.
std::string_view opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// "If-None-Match": "*", or a list of entity tags one of which equals ours, weakly.
bool noneMatchHits(std::string_view list, std::string_view etag) {
  if (http::trimBlanks(list) == "*") return true;
  if (etag.empty()) return false;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view tag = http::trimBlanks(list.substr(0, comma));
    if (!tag.empty() && opaque(tag) == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Validators Validators::of(std::optional<std::int64_t> size, std::optional<std::int64_t> mtime) {
  Validators v;
  v.Mtime = mtime;
  if (mtime) v.LastModified = httpDate(static_cast<std::time_t>(*mtime));
  if (mtime && size) {
    char tag[48];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(*mtime),
                  static_cast<unsigned long long>(*size));
    v.ETag = tag;
  }
  return v;
}

bool notModified(const http::Request& r, const Validators& v) {
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  bool present = false;
  for (const auto& [name, value] : r.Fields) {
    if (http::equalsIgnoreCase(name, "If-None-Match")) {
      present = true;
      if (noneMatchHits(value, v.ETag)) return true;
    }
  }
  if (present) return false;
  const std::string_view since = r.header("If-Modified-Since");
  if (since.empty() || !v.Mtime) return false;
  const auto date = parseHttpDate(http::trimBlanks(since));
  return date && *v.Mtime <= *date;
}

bool rangeStillApplies(const http::Request& r, const Validators& v) {
  const std::string_view ifRange = http::trimBlanks(r.header("If-Range"));
  if (ifRange.empty()) return true;
  if (ifRange.starts_with('"') || ifRange.starts_with("W/")) return !v.ETag.empty() && ifRange == v.ETag;
  const auto date = parseHttpDate(ifRange);
  return date && v.Mtime && *date == *v.Mtime;
}

std::string entryETag(const remote::Entry& e) {
  const std::optional<std::int64_t> size = knownSize(e);
  if (e.HasSize && !size) return {};
  return Validators::of(size, e.HasMtime ? std::optional(e.Mtime) : std::nullopt).ETag;
}
