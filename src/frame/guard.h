#pragma once

#include <string_view>

#include "http/response_writer.h"

// Wraps an API handler: sets the CORS headers on every reply, answers preflight requests, refuses
// an address that has guessed too many keys, and calls next only for requests that present the
// configured API key or, when linkRoute is given and signed links are on, a valid signed link to
// that route.
http::Handler authMiddleware(http::Handler next, std::string_view linkRoute = {});
