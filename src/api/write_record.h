#pragma once

#include <cstdint>
#include <string_view>

#include "api/services.h"
#include "base/log.h"
#include "frame/principal.h"
#include "http/request.h"

// What one write did, for its audit line and the write figures.
struct WriteRecord {
  std::string_view Operation;  // "put", "tus-create", "tus-patch", "tus-delete", "mkdir", "move", "copy", "delete"
  std::string_view Path;       // as the client named it
  std::string_view To = {};    // the second path of a move or a copy
  std::uint64_t Bytes = 0;     // bytes written (an upload's body, a copy's bytes)
  int Status = 0;              // the HTTP status of the reply
  std::string_view Failure = {};  // why it failed, in the words of the reply
};

// The audit line of a write, always logged: who (the key's name), from where, what, on which
// paths, how many bytes and how it ended, the paths and the failure quoted as the access log
// quotes them.
std::string auditLine(const Principal& who, const http::Request& r, const WriteRecord& record);

// The audit line as a record: auditLine as its text, and as fields key, client, op, path, to (for
// two paths), bytes, status and error (when it failed); "-" stands for no key or no client as in
// the line. A status of 500 or more is an error, any other info.
LogRecord auditRecord(const Principal& who, const http::Request& r, const WriteRecord& record);

// Logs the write's audit line and counts it in the figures (when metrics are on): one call per
// write request, whatever its end.
void recordWrite(const Services& s, const Principal& who, const http::Request& r, const WriteRecord& record);
