#include "dav/lock_table.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace dav {

namespace {

// Whether root is path or one of its ancestors ("/" is everyone's).
bool isAtOrAbove(std::string_view root, std::string_view path) {
  if (root == path || root == "/") return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool conflicts(LockScope held, LockScope wanted) {
  return held == LockScope::Exclusive || wanted == LockScope::Exclusive;
}

}  // namespace

std::string lockPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string newLockToken() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) throw std::runtime_error("no random bytes for a lock token");
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = "urn:uuid:";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) token += '-';
    token += kHex[b[i] >> 4];
    token += kHex[b[i] & 0x0f];
  }
  return token;
}

std::chrono::seconds grantedTimeout(std::optional<std::chrono::seconds> asked) {
  if (!asked) return kDefaultLockTimeout;
  if (*asked <= std::chrono::seconds{0}) return kDefaultLockTimeout;
  return *asked < kMaxLockTimeout ? *asked : kMaxLockTimeout;
}

MemoryLockTable::MemoryLockTable(std::function<std::chrono::steady_clock::time_point()> now,
                                 std::size_t maxLocks)
    : now_(std::move(now)), maxLocks_(maxLocks) {}

void MemoryLockTable::erase(const std::string& token) {
  const auto it = byToken_.find(token);
  if (it == byToken_.end()) return;
  const Lock& lock = it->second;
  for (auto [r, end] = tokensByRoot_.equal_range(lock.Root); r != end; ++r) {
    if (r->second == token) {
      tokensByRoot_.erase(r);
      break;
    }
  }
  for (auto [e, end] = tokensByExpiry_.equal_range(lock.Expires); e != end; ++e) {
    if (e->second == token) {
      tokensByExpiry_.erase(e);
      break;
    }
  }
  byToken_.erase(it);
}

void MemoryLockTable::forgetExpired() {
  const auto now = now_();
  while (!tokensByExpiry_.empty() && tokensByExpiry_.begin()->first <= now) {
    const std::string token = tokensByExpiry_.begin()->second;
    erase(token);
  }
}

std::vector<const Lock*> MemoryLockTable::applying(const std::string& path) const {
  std::vector<const Lock*> found;
  const auto add = [&](const std::string& root, bool direct) {
    for (auto [r, end] = tokensByRoot_.equal_range(root); r != end; ++r) {
      const Lock& lock = byToken_.at(r->second);
      if (direct || lock.Depth == LockDepth::Infinity) found.push_back(&lock);
    }
  };
  add(path, true);
  // Every ancestor of path, nearest first: "/a/b/c" → "/a/b", "/a", "/".
  std::string_view rest = path;
  while (rest.size() > 1) {
    const auto slash = rest.rfind('/');
    rest = slash == 0 ? std::string_view("/") : rest.substr(0, slash);
    add(std::string(rest), false);
  }
  return found;
}

std::vector<const Lock*> MemoryLockTable::within(const std::string& path) const {
  std::vector<const Lock*> found;
  if (path == "/") {
    for (const auto& [root, token] : tokensByRoot_) found.push_back(&byToken_.at(token));
    return found;
  }
  for (auto [r, end] = tokensByRoot_.equal_range(path); r != end; ++r)
    found.push_back(&byToken_.at(r->second));
  const std::string prefix = path + '/';
  for (auto r = tokensByRoot_.lower_bound(prefix);
       r != tokensByRoot_.end() && r->first.starts_with(prefix); ++r)
    found.push_back(&byToken_.at(r->second));
  return found;
}

std::expected<Lock, Refusal> MemoryLockTable::lock(const NewLock& request) {
  const std::string root = lockPath(request.Root);
  const std::lock_guard hold(mutex_);
  forgetExpired();
  for (const Lock* held : applying(root))
    if (conflicts(held->Scope, request.Scope)) return std::unexpected(Refusal{Refusal::Conflict, held->Root});
  if (request.Depth == LockDepth::Infinity) {
    for (const Lock* held : within(root))
      if (held->Root != root && conflicts(held->Scope, request.Scope))
        return std::unexpected(Refusal{Refusal::Conflict, held->Root});
  }
  if (byToken_.size() >= maxLocks_) return std::unexpected(Refusal{Refusal::TableFull, root});
  Lock lock{.Token = newLockToken(),
            .Root = root,
            .Scope = request.Scope,
            .Depth = request.Depth,
            .Owner = request.Owner,
            .Principal = request.Principal,
            .Timeout = grantedTimeout(request.Timeout),
            .Expires = {}};
  lock.Expires = now_() + lock.Timeout;
  tokensByRoot_.emplace(lock.Root, lock.Token);
  tokensByExpiry_.emplace(lock.Expires, lock.Token);
  return byToken_.emplace(lock.Token, std::move(lock)).first->second;
}

std::optional<Lock> MemoryLockTable::refresh(std::string_view path, std::string_view token,
                                             std::chrono::seconds timeout) {
  const std::string at = lockPath(path);
  const std::lock_guard hold(mutex_);
  forgetExpired();
  const auto it = byToken_.find(std::string(token));
  if (it == byToken_.end()) return std::nullopt;
  const Lock& held = it->second;
  if (!(held.Root == at || (held.Depth == LockDepth::Infinity && isAtOrAbove(held.Root, at))))
    return std::nullopt;
  Lock renewed = held;
  erase(renewed.Token);
  renewed.Timeout = grantedTimeout(timeout);
  renewed.Expires = now_() + renewed.Timeout;
  tokensByRoot_.emplace(renewed.Root, renewed.Token);
  tokensByExpiry_.emplace(renewed.Expires, renewed.Token);
  return byToken_.emplace(renewed.Token, std::move(renewed)).first->second;
}

UnlockResult MemoryLockTable::unlock(std::string_view path, std::string_view token) {
  const std::string at = lockPath(path);
  const std::lock_guard hold(mutex_);
  forgetExpired();
  const auto it = byToken_.find(std::string(token));
  if (it == byToken_.end()) return UnlockResult::NotThisResource;
  const Lock& held = it->second;
  if (!(held.Root == at || (held.Depth == LockDepth::Infinity && isAtOrAbove(held.Root, at))))
    return UnlockResult::NotThisResource;
  erase(std::string(token));  // not held.Token: erase destroys the lock it names
  return UnlockResult::Removed;
}

std::optional<Lock> MemoryLockTable::find(std::string_view token) {
  const std::lock_guard hold(mutex_);
  forgetExpired();
  const auto it = byToken_.find(std::string(token));
  if (it == byToken_.end()) return std::nullopt;
  return it->second;
}

std::vector<Lock> MemoryLockTable::locksOn(std::string_view path) {
  const std::string at = lockPath(path);
  const std::lock_guard hold(mutex_);
  forgetExpired();
  std::vector<Lock> out;
  for (const Lock* lock : applying(at)) out.push_back(*lock);
  return out;
}

std::vector<Lock> MemoryLockTable::locksWithin(std::string_view path) {
  const std::string at = lockPath(path);
  const std::lock_guard hold(mutex_);
  forgetExpired();
  std::vector<Lock> out;
  for (const Lock* lock : within(at)) out.push_back(*lock);
  return out;
}

void MemoryLockTable::removeWithin(std::string_view path) {
  const std::string at = lockPath(path);
  const std::lock_guard hold(mutex_);
  forgetExpired();
  std::vector<std::string> tokens;
  for (const Lock* lock : within(at)) tokens.push_back(lock->Token);
  for (const std::string& token : tokens) erase(token);
}

}  // namespace dav
