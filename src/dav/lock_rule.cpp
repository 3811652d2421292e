#include "dav/lock_rule.h"

#include <algorithm>
#include <map>
#include <vector>

namespace dav {

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<void, LockedOut> checkLockRule(LockTable& table, std::string_view path,
                                             ChangeReach reach,
                                             std::span<const std::string> submitted,
                                             std::string_view principal) {
  const std::string at = lockPath(path);
  std::vector<Lock> inTheWay = table.locksOn(at);
  if (reach.Subtree) {
    for (Lock& lock : table.locksWithin(at))
      if (lock.Root != at) inTheWay.push_back(std::move(lock));
  }
  if (reach.Membership && at != "/") {
    const std::string parent = parentOf(at);
    for (Lock& lock : table.locksOn(parent))
      if (lock.Root == parent && lock.Depth == LockDepth::Zero) inTheWay.push_back(std::move(lock));
  }
  // Per root: whether one of its locks' tokens was submitted.
  std::map<std::string, bool> rootsAnswered;
  for (const Lock& lock : inTheWay) {
    const bool given = lock.Principal == principal &&
                       std::find(submitted.begin(), submitted.end(), lock.Token) != submitted.end();
    auto [it, fresh] = rootsAnswered.emplace(lock.Root, given);
    if (!fresh) it->second = it->second || given;
  }
  for (const auto& [root, answered] : rootsAnswered)
    if (!answered) return std::unexpected(LockedOut{root});
  return {};
}

ResourceState resourceState(LockTable& table, std::string_view path, bool exists, std::string etag) {
  ResourceState state{.Exists = exists, .ETag = std::move(etag), .LockTokens = {}};
  for (Lock& lock : table.locksOn(path)) state.LockTokens.push_back(std::move(lock.Token));
  return state;
}

ChangeVerdict judgeChange(LockTable& table, std::optional<std::string_view> ifHeader,
                          const ResourceLookup& lookup, std::span<const ChangedPath> changes,
                          std::string_view principal) {
  std::vector<std::string> submitted;
  if (ifHeader) {
    const auto parsed = parseIfHeader(*ifHeader);
    if (!parsed) return {.Status = 400, .Message = parsed.error(), .Root = {}};
    if (!evaluateIf(*parsed, lookup))
      return {.Status = 412, .Message = "The If header's conditions do not hold", .Root = {}};
    submitted = submittedTokens(*parsed);
  }
  for (const ChangedPath& change : changes) {
    const auto allowed = checkLockRule(table, change.Path, change.Reach, submitted, principal);
    if (!allowed)
      return {.Status = 423,
              .Message = "The resource is locked: the request must submit one of its lock tokens in the If header",
              .Root = allowed.error().Root};
  }
  return {};
}

}  // namespace dav
