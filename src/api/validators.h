#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "remote/operations.h"

// What tells one version of a file from another, for caches and resumed downloads.
struct Validators {
  std::string ETag;                   // strong, "<mtime hex>-<size hex>" quoted; empty when unknown
  std::string LastModified;           // the HTTP date of the modification time; empty when unknown
  std::optional<std::int64_t> Mtime;  // seconds since 1970, when the server reported it

  // From what the server reported: an ETag needs both the size and the time.
  static Validators of(std::optional<std::int64_t> size, std::optional<std::int64_t> mtime);
};

// Whether a GET or HEAD may be answered 304: "If-None-Match" names this version (or is "*"); or,
// without "If-None-Match", the file has not changed since "If-Modified-Since".
bool notModified(const http::Request& r, const Validators& v);

// Whether a "Range" still applies under the request's "If-Range": without one it does; with an
// entity tag, when it equals this version's strong ETag; with a date, when it is this version's
// modification time to the second.
bool rangeStillApplies(const http::Request& r, const Validators& v);

// The strong ETag a download of the entry gives; empty when it gives none.
std::string entryETag(const remote::Entry& e);
