#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dav/dav_request.h"
#include "dav/if_header.h"
#include "dav/lock_rule.h"
#include "remote/session.h"

namespace dav {

class DavWrite;

// The key's folder as the server names it, under which dead properties and locks are kept: a
// resource's key is that folder joined with the client's path (see resourceKey), so that keys of
// one folder share them and a key's properties do not depend on links inside its folder.
struct Tree {
  std::string Folder;

  [[nodiscard]] std::string key(std::string_view clientPath) const;
  // The client's path of a key made by key() ("/" for the folder itself).
  [[nodiscard]] std::string clientPath(std::string_view key) const;
};

// The session's tree (resolve of "/": a round trip when confined and not yet known).
Result<Tree> treeOf(remote::SftpSession& session);

// What If: asks of resources, found through the session: the request's own (an empty tag) and
// those a tagged list names.
ResourceLookup ifLookup(DavRequest& q, remote::SftpSession& session, const Tree& tree);

// One client path a change touches, and how far.
struct Touched {
  std::string_view Path;
  ChangeReach Reach;
};

// The gate of a change (see judgeChange): the If header, then the lock rule for each path
// touched. False when refused: 400, 412, or 423 with the root of the lock whose token is
// missing; the reply is sent and recorded.
bool mayChange(DavRequest& q, DavWrite& reply, remote::SftpSession& session, const Tree& tree,
               std::initializer_list<Touched> touched);

// The If header of a request that changes nothing (GET, PROPFIND): false, with 400 or 412
// written, when it does not parse or hold.
bool ifHolds(DavRequest& q, remote::SftpSession& session, const Tree& tree);

}  // namespace dav
