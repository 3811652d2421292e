#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dav/if_header.h"
#include "dav/lock_table.h"

// The rule that a request changing a locked resource must submit one of its lock tokens in the
// If header (RFC 4918 sections 7.4, 7.5 and 9); a request that does not is answered 423 Locked.
namespace dav {

// How far a change reaches from its path.
struct ChangeReach {
  // The change also affects everything below path: DELETE or MOVE of a collection, or a COPY or
  // MOVE that replaces one at the destination.
  bool Subtree = false;
  // The change adds or removes path as a member of its parent folder (PUT or MKCOL creating it,
  // DELETE, MOVE's source and destination, COPY to a new destination, a LOCK on an unmapped URL):
  // a depth-0 lock on the parent then counts too.
  bool Membership = false;
};

// The lock whose token is missing: 423 with <D:error><D:lock-token-submitted><D:href>Root's
// href</D:href></D:lock-token-submitted></D:error>.
struct LockedOut {
  std::string Root;
};

// Allowed when every lock in the way (those that apply to path; with Subtree those within path;
// with Membership the depth-0 ones on path's parent) has, among the locks of its root, one whose
// token is in submitted and that principal took (RFC 4918 6.4: a lock serves its creator only;
// another key that learnt the token gains nothing): one holder of a shared lock is enough.
std::expected<void, LockedOut> checkLockRule(LockTable& table, std::string_view path,
                                             ChangeReach reach,
                                             std::span<const std::string> submitted,
                                             std::string_view principal);

// A resource's state for evaluateIf: whether it exists, its ETag, and the tokens of the locks
// that apply to path.
ResourceState resourceState(LockTable& table, std::string_view path, bool exists, std::string etag);

// One path a request changes.
struct ChangedPath {
  std::string Path;  // the table's path
  ChangeReach Reach;
};

// The gate of every changing method (PUT, MKCOL, DELETE, PROPPATCH, COPY's destination, MOVE's
// source and destination; LOCK and UNLOCK use performLock/performUnlock): Status 0 lets it go on.
struct ChangeVerdict {
  int Status = 0;       // 0, 400 (malformed If), 412 (If does not hold), 423 (a token missing)
  std::string Message;  // the refusal's text
  std::string Root;     // 423: the root of the lock whose token is missing (lockErrorBody's href)
};

// Parses and evaluates the If header when one came (lookup as for evaluateIf), then applies
// checkLockRule to each changed path with the tokens it submits (none without a header) for
// principal (the key's name, Lock::Principal).
ChangeVerdict judgeChange(LockTable& table, std::optional<std::string_view> ifHeader,
                          const ResourceLookup& lookup, std::span<const ChangedPath> changes,
                          std::string_view principal);

}  // namespace dav
