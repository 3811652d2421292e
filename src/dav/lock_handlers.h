#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dav/dav_requests.h"
#include "dav/lock_rule.h"
#include "dav/lock_table.h"
#include "dav/xml_writer.h"

// LOCK and UNLOCK (RFC 4918 sections 9.10 and 9.11) as decisions over the lock table, and the
// lockdiscovery and supportedlock properties' XML. The HTTP side (reading the body, the If
// header's evaluation, making the empty file) is the caller's; these functions say what to answer.
namespace dav {

// The href a lock's root is written with (DAV:lockroot, and the 423 bodies' DAV:href): the
// caller maps a table path back to the client's URL (dav/href.h's hrefFor).
using RootHref = std::function<std::string(std::string_view root)>;

// The Depth header of a LOCK: absent → infinity; "0" → zero; "infinity" (any case) → infinity;
// anything else ("1" included) is an error, answered 400.
std::expected<LockDepth, std::string> parseLockDepth(std::optional<std::string_view> header);
// The Timeout header ("Second-3600", "Infinite", or a list of them separated by commas): the
// first one understood, capped (grantedTimeout); kDefaultLockTimeout when none is.
std::chrono::seconds parseLockTimeout(std::optional<std::string_view> header);
// The token of an UNLOCK's Lock-Token header, "<urn:uuid:...>" → "urn:uuid:..."; none when the
// header is missing or not one Coded-URL (answered 400).
std::optional<std::string> parseLockTokenHeader(std::optional<std::string_view> header);

// DAV:lockdiscovery with one DAV:activelock per lock: locktype, lockscope, depth, owner (the
// stored fragment written raw), timeout (the seconds left at now, rounded up, "Second-N"),
// locktoken and lockroot. No locks: an empty <D:lockdiscovery/>.
void writeLockDiscovery(XmlWriter& w, std::span<const Lock> locks, const RootHref& href,
                        std::chrono::steady_clock::time_point now);
// DAV:supportedlock: exclusive write and shared write.
void writeSupportedLock(XmlWriter& w);

// A LOCK request as the handler has read it.
struct LockCall {
  std::string Path;                   // the table's path of the request's resource
  bool Exists = false;                // something is at Path now
  std::optional<LockRequest> Body;    // parseLock's: none asks for a refresh
  std::optional<std::string_view> Depth;
  std::optional<std::string_view> Timeout;
  // The If header's tokens (submittedTokens), once the header has been parsed and held (else
  // the caller has answered 400 or 412 already); empty without an If header.
  std::vector<std::string> Submitted;
  bool HasIf = false;                 // an If header came
  std::string Principal;               // the key's name: a refresh serves only the lock's creator
  // Makes the empty file of a LOCK on an unmapped URL (RFC 4918 7.3); called only then, after
  // the lock is granted (which is dropped again when this fails).
  std::function<Result<void>()> CreateEmpty;
};

// What to answer a LOCK.
struct LockOutcome {
  // 200 (granted on an existing resource, or refreshed), 201 (granted, empty file made),
  // 207 (a depth-infinity lock refused for a conflicting lock below its root, Root: that lock's
  // root; answer lockMultistatusBody), 400 (bad Depth, a refresh without If), 412 (a refresh
  // whose tokens name no lock of the resource), 423 (a conflicting lock on the resource or above
  // it, or a parent's depth-0 lock whose token was not given), 503 (the table is full);
  // CreateEmpty's failure is handed back in Failure.
  int Status = 200;
  std::optional<Lock> Granted;        // 200/201: the lock to describe (Lock-Token: <Token> when new)
  bool New = false;                   // a new lock (send the Lock-Token header), not a refresh
  std::string Message;                // the failure's text
  std::string Root;                   // 423: the root of the lock in the way
  // 423: the precondition for lockErrorBody, with Root's href: "no-conflicting-lock" when a lock
  // conflicts, "lock-token-submitted" when a folder's depth-0 lock wanted its token.
  std::string_view Condition;
  std::optional<Error> Failure;       // CreateEmpty's error: answer it as the write's failure
};

LockOutcome performLock(LockTable& table, const LockCall& call);

// The body of a granted LOCK or a refresh: <D:prop><D:lockdiscovery> of that lock alone.
std::string lockReplyBody(const Lock& lock, const RootHref& href,
                          std::chrono::steady_clock::time_point now);
// The body of a refusal with a precondition element (RFC 4918 16): <D:error><D:name>
// [<D:href>href</D:href>]</D:name></D:error>, e.g. "no-conflicting-lock" (423 of LOCK),
// "lock-token-submitted" (423 of a change), "lock-token-matches-request-uri" (409 of UNLOCK).
std::string lockErrorBody(std::string_view condition, std::optional<std::string> href = std::nullopt);

// The body of a 207 LOCK refusal (RFC 4918 9.10.3): 423 for the resource whose lock is in the
// way (blocking), 424 Failed Dependency for the request's resource (requested).
std::string lockMultistatusBody(std::string_view blocking, std::string_view requested);

// What to answer an UNLOCK of path with the Lock-Token header's value: 204 when removed, 400
// when the header is missing or malformed, 409 (lock-token-matches-request-uri) when the token
// names no lock that covers path, 403 when another principal took that lock.
int performUnlock(LockTable& table, std::string_view path, std::optional<std::string_view> lockTokenHeader,
                  std::string_view principal);

}  // namespace dav
