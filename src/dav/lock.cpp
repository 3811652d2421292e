#include <chrono>
#include <optional>
#include <string>

#include "dav/change_check.h"
#include "dav/dav_reply.h"
#include "dav/dav_request.h"
#include "dav/dav_requests.h"
#include "dav/dav_write.h"
#include "dav/href.h"
#include "dav/if_header.h"
#include "dav/lock_handlers.h"
#include "dav/xml_reader.h"
#include "remote/file_operations.h"
#include "remote/upload.h"

namespace dav {
namespace {

std::optional<std::string_view> headerIf(const http::Request& r, std::string_view name) {
  const std::string_view v = r.header(name);
  return v.empty() ? std::nullopt : std::optional(v);
}

}  // namespace

// LOCK (RFC 4918 9.10): a new lock (on an unmapped URL it makes an empty file), or with no body
// the refresh of the lock that If names. 200 or 201 with the lock's lockdiscovery and, for a
// new one, Lock-Token.
void davLock(DavRequest& q) {
  DavWrite reply(q, "dav-lock", q.Path);
  auto body = readXmlBody(q.R.Body);
  if (!body) return reply.badBody(body.error());
  auto asked = parseLock(*body);
  if (!asked) return reply.refuse(400, asked.error().Text);
  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return reply.failed(session.error());
  auto tree = treeOf(**session);
  if (!tree) return reply.failed(tree.error());
  auto target = (*session)->resolveForWrite(q.Path);
  const bool root = q.Path == "/";
  if (!target && !root) {
    if (remote::faultOf(target.error()) == remote::WriteFault::NoSuchFile) {
      return reply.refuse(409, "The folder it would go in is missing: " + target.error().Text);
    }
    return reply.failed(target.error());
  }

  LockCall call;
  call.Path = tree->key(q.Path);
  call.Exists = root || target->Existing.has_value();
  call.Body = std::move(*asked);
  call.Depth = headerIf(q.R, "Depth");
  call.Timeout = headerIf(q.R, "Timeout");
  call.Principal = q.Who.Name;
  if (const auto ifValue = headerIf(q.R, "If")) {
    auto header = parseIfHeader(*ifValue);
    if (!header) return reply.refuse(400, "The If header does not parse: " + header.error());
    if (!evaluateIf(*header, ifLookup(q, **session, *tree))) {
      return reply.refuse(412, "The If header's conditions do not hold");
    }
    call.Submitted = submittedTokens(*header);
    call.HasIf = true;
  }
  call.CreateEmpty = [&]() -> Result<void> {
    auto upload = remote::Upload::create(**session, *target);
    if (!upload) return fail(upload.error());
    auto placed = upload->finish(remote::Placement::MustNotExist);
    if (!placed) return fail(placed.error());
    return {};
  };
  const LockOutcome outcome = performLock(q.D.Locks, call);
  const auto rootHref = [&](std::string_view lockRoot) {
    return hrefFor(q.D.Prefix, tree->clientPath(lockRoot), false);
  };
  if (outcome.Failure) return reply.failed(*outcome.Failure);
  if (outcome.Granted) {
    if (outcome.New) q.W.header().set("Lock-Token", "<" + outcome.Granted->Token + ">");
    writeXml(q.W, outcome.Status, lockReplyBody(*outcome.Granted, rootHref, std::chrono::steady_clock::now()));
    return reply.wrote(outcome.Status);
  }
  if (outcome.Status == 207) {
    writeXml(q.W, 207, lockMultistatusBody(rootHref(outcome.Root), hrefFor(q.D.Prefix, q.Path, q.Collection)),
             outcome.Message);
    return reply.wrote(207, outcome.Message);
  }
  if (outcome.Status == 423) {
    writeDavError(q.W, 423, outcome.Condition, rootHref(outcome.Root));
    return reply.wrote(423, outcome.Message);
  }
  reply.refuse(outcome.Status, outcome.Message);
}

// UNLOCK (RFC 4918 9.11): 204 when the lock of the Lock-Token header covered the resource and is
// gone; 409 lock-token-matches-request-uri when it names no lock of it.
void davUnlock(DavRequest& q) {
  DavWrite reply(q, "dav-unlock", q.Path);
  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return reply.failed(session.error());
  auto tree = treeOf(**session);
  if (!tree) return reply.failed(tree.error());
  // Only a path the key reaches: one through a link that leads out is refused as any change is.
  if (auto target = (*session)->resolveForWrite(q.Path); !target && target.error().Kind == ErrorKind::Denied &&
                                                         q.Path != "/") {
    return reply.failed(target.error());
  }
  const int status = performUnlock(q.D.Locks, tree->key(q.Path), headerIf(q.R, "Lock-Token"), q.Who.Name);
  if (status == 204) return reply.done(204);
  if (status == 409) {
    writeDavError(q.W, 409, "lock-token-matches-request-uri");
    return reply.wrote(409, "The lock token names no lock of this resource");
  }
  if (status == 403) return reply.refuse(403, "The lock was taken by another key");
  reply.refuse(status, "The Lock-Token header must be one lock token in angle brackets");
}

}  // namespace dav
