#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

// What a write's "If-Match" and "If-None-Match" allow, judged against what is at the target
// before the body is read.
struct WritePrecondition {
  std::optional<std::string> Refusal;  // why the write is refused (412); none: it may go ahead
  bool MustNotExist = false;           // "If-None-Match: *": nothing may be there when it lands
};

// exists: something is at the target now, whose strong ETag is etag (empty when unknown).
// "If-Match: *" needs something there; a list of entity tags needs one to equal etag, strongly
// (a weak tag never does). "If-None-Match: *" needs nothing there, and stays asked of the
// write's landing; a list refuses when one tag equals etag, weakly.
WritePrecondition judgeWrite(const http::Request& r, bool exists, std::string_view etag);
