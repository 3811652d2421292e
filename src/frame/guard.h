#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/failure_brake.h"
#include "frame/key_file.h"
#include "frame/principal.h"
#include "frame/signed_link.h"
#include "http/response_writer.h"

// Who may call a route.
enum class Caller {
  Anyone,     // no guard at all: the status reply, the page's files
  Key,        // a key of the keys in force
  KeyOrLink,  // such a key, or a valid signed link to this route
  // A key of the keys in force given in a header (X-API-Key, Authorization: Bearer): a key in the
  // address or a signed link is refused, since an address ends up in logs and histories (writes).
  KeyInHeader,
};

// What the guard checks requests with. Made once by main; every guard keeps a reference, so it
// must outlive the handlers that are wrapped with it.
struct Access {
  KeyFile& Keys;  // no key in force: every key is refused
  const links::Signer& Links;
  FailureBrake& Brake;
  const Clock& Time;
};

// A handler behind the guard: it runs as the principal the guard found.
using GuardedHandler = std::function<void(http::ResponseWriter&, const http::Request&, const Principal&)>;

// Who a valid signed link runs as: the key it names (key=…), or API_KEY's "default" for a link
// that names none (as links were before keys had names); none when that key is not in force.
const Principal* linkOwner(const KeyTable& keys, std::string_view keyName);

// What the guard asks of the requests to one route.
struct GuardRules {
  Caller Who = Caller::Key;
  std::optional<Right> Needs = {};  // the right a key must hold; none: any key in force
  std::string_view Route = {};      // the route's path, which a signed link names
  // The methods the route answers, as "PUT, DELETE"; any other gets 405 (OPTIONS is the
  // preflight). Empty: every method.
  std::string_view Methods = {};
  // Adds headers to the preflight's reply before it is written; none: nothing.
  std::function<void(http::ResponseWriter&)> Preflight = {};
  // The key may also come as the password of an HTTP Basic login (any user name), and a refusal
  // for want of a key in force asks for one (WWW-Authenticate: Basic), so that clients that log
  // in so (WebDAV's) prompt for it.
  bool BasicLogin = false;
  // OPTIONS, other than a CORS preflight (Access-Control-Request-Method), is a request like any
  // other: it needs the key and reaches the handler.
  bool OptionsServed = false;
};

// The realm a Basic login is asked for in.
inline constexpr std::string_view kBasicRealm = "vantorel";

// Whether method is one of methods ("PUT, DELETE"); every method is, when methods is empty.
bool methodAllowed(std::string_view methods, std::string_view method);

// Wraps an API handler: refuses a method the route does not answer with 405 and Allow, and for
// routes other than Anyone's sets the CORS headers on every reply, answers preflight requests,
// refuses an address that has guessed too many keys, and calls next only for a request that
// presents a key in force that has not expired and holds the right needed, or, for a KeyOrLink
// route with links on, a valid signed link to the route. A route of Anyone runs as a principal
// with no name and no rights.
http::Handler guard(const Access& access, GuardRules rules, GuardedHandler next);

// The brake's answer: 429 with Retry-After, for waitSec seconds.
void writeBraked(http::ResponseWriter& w, std::int64_t waitSec);

// The answer to a key without the right: 403 "This key may not make archives".
void writeNotAllowed(http::ResponseWriter& w, Right right);
