#include "dav/change_check.h"

#include <vector>

#include "api/validators.h"
#include "dav/dav_reply.h"
#include "dav/dav_write.h"
#include "dav/href.h"
#include "dav/lock_handlers.h"
#include "dav/property_store.h"
#include "frame/reply.h"

namespace dav {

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

ResourceLookup ifLookup(DavRequest& q, remote::SftpSession& session, const Tree& tree) {
  return [&q, &session, &tree](std::string_view tag) {
    std::string path = q.Path;
    if (!tag.empty()) {
      auto named = resolveHref(tag, q.R.header("Host"), q.D.Prefix);
      if (!named) return ResourceState{};
      path = std::move(*named);
    }
    auto real = session.resolve(path);
    auto looked = real ? session.lookUp(*real) : fail(real.error());
    const bool exists = looked.has_value();
    return resourceState(q.D.Locks, tree.key(path), exists,
                         exists && !looked->Stat.IsDir ? entryETag(looked->Stat) : std::string());
  };
}

bool mayChange(DavRequest& q, DavWrite& reply, remote::SftpSession& session, const Tree& tree,
               std::initializer_list<Touched> touched) {
  std::vector<ChangedPath> changes;
  for (const Touched& t : touched) changes.push_back({.Path = tree.key(t.Path), .Reach = t.Reach});
  const std::string_view ifValue = q.R.header("If");
  const ChangeVerdict verdict = judgeChange(q.D.Locks, ifValue.empty() ? std::nullopt : std::optional(ifValue),
                                            ifLookup(q, session, tree), changes, q.Who.Name);
  if (verdict.Status == 0) return true;
  if (verdict.Status != 423) {
    reply.refuse(verdict.Status, verdict.Message);
    return false;
  }
  writeDavError(q.W, 423, "lock-token-submitted", hrefFor(q.D.Prefix, tree.clientPath(verdict.Root), false));
  reply.wrote(423, verdict.Message);
  return false;
}

bool ifHolds(DavRequest& q, remote::SftpSession& session, const Tree& tree) {
  const std::string_view ifValue = q.R.header("If");
  if (ifValue.empty()) return true;
  const ChangeVerdict verdict = judgeChange(q.D.Locks, ifValue, ifLookup(q, session, tree), {}, q.Who.Name);
  if (verdict.Status != 0) writeError(q.W, verdict.Status, verdict.Message);
  return verdict.Status == 0;
}

}  // namespace dav
