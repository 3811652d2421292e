#include <optional>
#include <string>

#include "api/upload_body.h"
#include "api/validators.h"
#include "api/write_precondition.h"
#include "base/quote.h"
#include "dav/change_check.h"
#include "dav/dav_request.h"
#include "dav/dav_write.h"
#include "remote/file_operations.h"
#include "remote/upload.h"

namespace dav {

// PUT (RFC 4918 9.7): the body lands in a temporary file beside the target and takes its place
// whole (remote::Upload); If-Match and If-None-Match are judged before a byte is read. 201 for a
// new file, 204 for one replaced, with the new ETag; 409 when the folder it goes in is missing or
// a folder is at the name.
void davPut(DavRequest& q) {
  DavWrite reply(q, "dav-put", q.Path);
  const http::Request& r = q.R;
  const std::uint64_t limit = q.api().Limits.UploadMaxBytes;
  const std::optional<std::uint64_t> declared = r.Body ? r.Body->declaredLength() : std::optional<std::uint64_t>(0);
  if (q.Collection) return reply.refuse(405, "A PUT names a file, not a folder");
  // A part of a file would take the whole file's place: refused, as RFC 9110 asks of a server that
  // does not apply partial PUTs.
  if (!r.header("Content-Range").empty()) return reply.refuse(400, "A PUT replaces the whole file: no Content-Range");
  if (limit > 0 && declared && *declared > limit) {
    return reply.refuse(413, "The upload has " + std::to_string(*declared) + " bytes, more than the " +
                                 std::to_string(limit) + " one upload may have");
  }
  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return reply.failed(session.error());
  auto target = (*session)->resolveForWrite(q.Path);
  if (!target) {
    if (remote::faultOf(target.error()) == remote::WriteFault::NoSuchFile) {
      return reply.refuse(409, "The folder to put it in is missing: " + target.error().Text);
    }
    return reply.failed(target.error());
  }
  if (target->Existing && target->Existing->IsDir) return reply.refuse(405, quoted(target->Shown) + " is a folder");
  auto tree = treeOf(**session);
  if (!tree) return reply.failed(tree.error());
  if (!mayChange(q, reply, **session, *tree, {{q.Path, {.Membership = !target->Existing}}})) return;
  const WritePrecondition precondition =
      judgeWrite(r, target->Existing.has_value(), target->Existing ? entryETag(*target->Existing) : std::string());
  if (precondition.Refusal) return reply.refuse(412, *precondition.Refusal);

  auto upload = remote::Upload::create(**session, *target);
  if (!upload) return reply.failed(upload.error());
  std::optional<Error> bodyFailure;
  const sftp::Input body = uploadInput(r, limit, bodyFailure);
  const sftp::WriteResult written = upload->append(body);
  if (bodyFailure) {
    upload->discard();
    const bool tooLarge = limit > 0 && r.Body->received() > limit;
    const bool stalled = bodyFailure->Kind == ErrorKind::TimedOut;
    return reply.refuse(tooLarge ? 413 : stalled ? 408 : 400,
                        tooLarge ? bodyFailure->Text : "The upload's body broke off: " + bodyFailure->Text);
  }
  if (written.Err) {
    upload->discard();
    return reply.failed(written.Err->wrap("cannot upload to " + quoted(target->Shown)));
  }
  auto placed =
      upload->finish(precondition.MustNotExist ? remote::Placement::MustNotExist : remote::Placement::Replace);
  if (!placed) return reply.failed(placed.error(), precondition.MustNotExist);
  if (const std::string etag = entryETag(*placed); !etag.empty()) q.W.header().set("ETag", etag);
  reply.done(target->Existing ? 204 : 201, written.Count);
}

}  // namespace dav
