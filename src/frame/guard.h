#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/failure_brake.h"
#include "frame/signed_link.h"
#include "http/response_writer.h"

// Who may call a route.
enum class Caller {
  Anyone,     // no guard at all: the status reply, the page's files
  Key,        // the API key
  KeyOrLink,  // the API key, or a valid signed link to this route
};

// What the guard checks requests with. Made once by main; every guard keeps a reference, so it
// must outlive the handlers that are wrapped with it.
struct Access {
  std::string APIKey;  // empty: every key is refused
  const links::Signer& Links;
  FailureBrake& Brake;
  const Clock& Time;
};

// Wraps an API handler: sets the CORS headers on every reply, answers preflight requests, refuses
// an address that has guessed too many keys, and calls next only for requests that present the
// API key or, for a KeyOrLink route with links on, a valid signed link to route.
http::Handler guard(const Access& access, Caller who, std::string_view route, http::Handler next);

// The brake's answer: 429 with Retry-After, for waitSec seconds.
void writeBraked(http::ResponseWriter& w, std::int64_t waitSec);
