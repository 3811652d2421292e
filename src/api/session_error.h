#pragma once

#include "base/error.h"
#include "http/response_writer.h"

// 503 with "Retry-After" and the failure envelope: no session could be had in time.
void writeBusy(http::ResponseWriter& w, const Error& err);

// A session that could not be opened: 503 when the server was busy, 500 otherwise.
void writeSessionFailure(http::ResponseWriter& w, const Error& err);

// 403 with the error's text when it is a path outside the shared folder; false (nothing
// written) for any other error.
bool writeDenied(http::ResponseWriter& w, const Error& err);
