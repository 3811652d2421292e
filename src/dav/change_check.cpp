#include "dav/change_check.h"

#include "api/validators.h"
#include "dav/dav_reply.h"
#include "dav/dav_write.h"
#include "dav/href.h"
#include "dav/if_header.h"
#include "dav/property_store.h"
#include "frame/reply.h"

namespace dav {
namespace {

// What If: asks of the resource at clientPath: whether it exists, its ETag, its locks' tokens.
ResourceState stateOf(DavRequest& q, remote::SftpSession& session, const Tree& tree, std::string_view clientPath) {
  ResourceState state;
  auto real = session.resolve(clientPath);
  auto looked = real ? session.lookUp(*real) : fail(real.error());
  if (looked) {
    state.Exists = true;
    if (!looked->Stat.IsDir) state.ETag = entryETag(looked->Stat);
  }
  for (const Lock& lock : q.D.Locks.locksOn(tree.key(clientPath))) state.LockTokens.push_back(lock.Token);
  return state;
}

// Evaluates the If header: none when it holds or is absent, else the status and text to refuse with.
std::optional<std::pair<int, std::string>> evaluate(DavRequest& q, remote::SftpSession& session, const Tree& tree,
                                                    std::vector<std::string>& submitted) {
  const std::string_view value = q.R.header("If");
  if (value.empty()) return std::nullopt;
  auto header = parseIfHeader(value);
  if (!header) return std::pair{400, "The If header does not parse: " + header.error()};
  const bool holds = evaluateIf(*header, [&](std::string_view tag) {
    if (tag.empty()) return stateOf(q, session, tree, q.Path);
    auto path = resolveHref(tag, q.R.header("Host"), q.D.Prefix);
    if (!path) return ResourceState{};
    return stateOf(q, session, tree, *path);
  });
  if (!holds) return std::pair{412, std::string("The If header's conditions do not hold")};
  submitted = submittedTokens(*header);
  return std::nullopt;
}

}  // namespace

std::string Tree::key(std::string_view clientPath) const { return resourceKey(Folder, clientPath); }

std::string Tree::clientPath(std::string_view key) const {
  if (Folder == "/") return std::string(key);
  if (key.size() <= Folder.size()) return "/";
  return std::string(key.substr(Folder.size()));
}

Result<Tree> treeOf(remote::SftpSession& session) {
  auto folder = session.resolve("/");
  if (!folder) return fail(folder.error());
  return Tree{.Folder = resourceKey(*folder, "/")};
}

bool ChangeCheck::ifHolds(DavWrite& reply) {
  if (held_) return *held_;
  const auto refusal = evaluate(q_, session_, tree_, submitted_);
  held_ = !refusal;
  if (refusal) reply.refuse(refusal->first, refusal->second);
  return *held_;
}

bool ChangeCheck::mayChange(DavWrite& reply, std::string_view clientPath, ChangeReach reach) {
  if (!ifHolds(reply)) return false;
  auto allowed = checkLockRule(q_.D.Locks, tree_.key(clientPath), reach, submitted_);
  if (allowed) return true;
  writeLockedOut(q_.W, hrefFor(q_.D.Prefix, tree_.clientPath(allowed.error().Root), false));
  reply.wrote(423, "The resource is locked; the request gave no lock token of it");
  return false;
}

bool readIfHolds(DavRequest& q, remote::SftpSession& session, const Tree& tree) {
  std::vector<std::string> submitted;
  const auto refusal = evaluate(q, session, tree, submitted);
  if (refusal) writeError(q.W, refusal->first, refusal->second);
  return !refusal;
}

}  // namespace dav
