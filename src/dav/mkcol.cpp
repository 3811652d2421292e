#include "dav/change_check.h"
#include "dav/dav_request.h"
#include "dav/dav_write.h"
#include "remote/file_operations.h"

namespace dav {

// MKCOL (RFC 4918 9.3): 201 made; 405 when something is there; 409 when the folder it goes in is
// missing; 415 for a body (no body format is defined).
void davMkcol(DavRequest& q) {
  DavWrite reply(q, "dav-mkcol", q.Path);
  const auto declared = q.R.Body ? q.R.Body->declaredLength() : std::optional<std::uint64_t>(0);
  if (!declared || *declared > 0) return reply.refuse(415, "MKCOL takes no body");
  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return reply.failed(session.error());
  auto target = (*session)->resolveForWrite(q.Path);
  if (!target) {
    if (target.error().Kind == ErrorKind::Denied && q.Path == "/") return reply.refuse(405, "The folder is there");
    if (remote::faultOf(target.error()) != remote::WriteFault::NoSuchFile) return reply.failed(target.error());
    return reply.refuse(409, "The folder to make it in is missing: " + target.error().Text);
  }
  if (target->Existing) return reply.refuse(405, "Something is there already");
  auto tree = treeOf(**session);
  if (!tree) return reply.failed(tree.error());
  if (!mayChange(q, reply, **session, *tree, {{q.Path, {.Membership = true}}})) return;
  if (auto made = remote::makeFolderAt(**session, target->path()); !made) return reply.failed(made.error());
  reply.done(201);
}

}  // namespace dav
