#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "http/request.h"
#include "sftp/write_pipeline.h"

// The request's body as the input of an upload, cut at limit bytes (0: no limit): when the body
// fails, or passes the limit (UPLOAD_MAX_BYTES), the input fails and failure says why. No body:
// an empty input. r and failure must outlive the input.
sftp::Input uploadInput(const http::Request& r, std::uint64_t limit, std::optional<Error>& failure);
