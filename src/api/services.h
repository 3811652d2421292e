#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "api/ready_cache.h"
#include "frame/guard.h"
#include "frame/metrics.h"
#include "frame/principal.h"
#include "frame/upload_token.h"
#include "http/response_writer.h"
#include "remote/session_pool.h"

// How much one request may take on.
struct RequestLimits {
  std::size_t ListMaxEntries = 0;    // entries one listing holds
  std::size_t ListMaxBytes = SIZE_MAX;  // bytes of names and paths one listing or one archive's walk holds
  std::int64_t ContentMaxBytes = 0;  // bytes one preview reads
  std::size_t ArchiveMaxFiles = 0;   // entries one archive holds
  std::uint64_t ArchiveMaxBytes = 0; // bytes of files one archive holds; 0: no limit
  bool ArchiveDeflate = false;       // zip entries compressed rather than stored
  std::uint64_t UploadMaxBytes = 0;  // bytes one upload may have; 0: no limit
};

// Everything a handler works with, made once by main and only read while serving: no handler
// reads the settings or any other process-wide value.
struct Services {
  const Access& Gate;              // the keys, the link signer, the brake and the clocks
  remote::SessionPool& Sessions;   // sessions to the configured server, and the connection test's own
  RequestLimits Limits;
  std::string TestOverrides;       // which servers the connection test may dial besides the configured one
  Metrics* Figures = nullptr;      // null: metrics are off
  // What the HTTP server holds at a scrape of the metrics.
  std::function<Metrics::Snapshot()> ServerFigures;
  const uploads::UploadTokens* Uploads = nullptr;  // seals and opens resumable uploads' URLs
  ReadyCache* Readiness = nullptr;  // keeps /ready's outcome a while; null: every probe checks
  std::string DavRoot;             // where the WebDAV tree is served ("/dav/"); empty: it is off
};

// An API handler: what it is given, who the request runs as, then the reply and the request.
using ApiHandler = void (*)(const Services& s, const Principal& who, http::ResponseWriter& w,
                            const http::Request& r);
