#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace http {

// An id fit to pass on as it came: 1 to 128 characters of [A-Za-z0-9._:-], so that it can break
// no log line and no reply header.
bool isRequestId(std::string_view text);

// A new id: 16 hex digits from a per-thread generator seeded by the system.
std::string newRequestId();

// The id of a request: its X-Request-Id when the peer is a trusted proxy and the id is fit
// (isRequestId), else a new one.
std::string requestIdOf(const Request& r, bool fromTrustedProxy);

}  // namespace http
