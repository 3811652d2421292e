#pragma once

#include "http/response_writer.h"

// Wraps an API handler: sets the CORS headers on every reply, answers preflight requests, and
// calls next only for requests that present the configured API key.
http::Handler authMiddleware(http::Handler next);
