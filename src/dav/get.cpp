#include "api/download.h"
#include "api/session_error.h"
#include "dav/change_check.h"
#include "dav/dav_request.h"

namespace dav {

// A file's bytes as the download route gives them: ranges, validators, 304; an If header must
// hold first (412), judged on a session of its own, given back before the download takes one.
void davGet(DavRequest& q) {
  if (!q.R.header("If").empty()) {
    auto session = q.api().Sessions.acquire(q.Who.Folder);
    if (!session) return writeSessionFailure(q.W, session.error());
    auto tree = treeOf(**session);
    if (!tree && writeDenied(q.W, tree.error())) return;
    if (!tree) return writeSessionFailure(q.W, tree.error());
    if (!ifHolds(q, **session, *tree)) return;
  }
  sendFile(q.api(), q.Who, q.W, q.R, q.Path);
}

}  // namespace dav
