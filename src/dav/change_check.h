#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dav/dav_request.h"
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

// What a change must pass before it is made: the If header (400 when it does not parse, 412 when
// it does not hold) and the lock rule for each path the change touches (423 with the root of the
// lock whose token is missing). False when refused, the reply sent and recorded.
class ChangeCheck {
 public:
  ChangeCheck(DavRequest& q, remote::SftpSession& session, const Tree& tree) : q_(q), session_(session), tree_(tree) {}

  // The If header holds (or is absent). Evaluated once; later calls give the same answer.
  bool ifHolds(DavWrite& reply);
  // The lock rule for a change of clientPath reaching as reach.
  bool mayChange(DavWrite& reply, std::string_view clientPath, ChangeReach reach);

 private:
  DavRequest& q_;
  remote::SftpSession& session_;
  const Tree& tree_;
  std::optional<bool> held_;
  std::vector<std::string> submitted_;
};

// The same If header check for a request that changes nothing (GET, PROPFIND): 400 or 412 written
// and false when it fails.
bool readIfHolds(DavRequest& q, remote::SftpSession& session, const Tree& tree);

}  // namespace dav
