#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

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
// token is in submitted: one holder of a shared lock is enough. Expired locks are gone already.
std::expected<void, LockedOut> checkLockRule(LockTable& table, std::string_view path,
                                             ChangeReach reach,
                                             std::span<const std::string> submitted);

}  // namespace dav
