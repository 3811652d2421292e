#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// WebDAV write locks (RFC 4918 sections 6 and 7): who holds what, behind an interface so that
// several instances behind one load balancer can later share one store.
//
// Paths: every call names resources by one path form, chosen by the caller and used for all
// calls on one table: '/'-separated, starting with '/', compared byte for byte; a trailing '/' is
// ignored ("/a/b/" is "/a/b"), so that a collection is one resource whether or not its URL ends
// in a slash. The honest choice is the server's path (the key's folder + the client's path):
// two keys whose folders overlap then see each other's locks.
namespace dav {

enum class LockScope { Exclusive, Shared };
// A depth-0 lock covers its resource (for a collection: its properties and its list of members);
// a depth-infinity lock also covers everything below it.
enum class LockDepth { Zero, Infinity };

// A timeout a client asks for that is longer (or "Infinite") gets this one.
inline constexpr std::chrono::seconds kMaxLockTimeout{24 * 3600};
// The timeout of a LOCK without a Timeout header.
inline constexpr std::chrono::seconds kDefaultLockTimeout{3600};
// Locks one in-memory table holds at most; a LOCK past it is refused (Refusal::TableFull).
inline constexpr std::size_t kMaxLocks = 100'000;

struct Lock {
  std::string Token;      // "urn:uuid:<uuid>": unique, never reused
  std::string Root;       // the locked resource's path (normalised: no trailing '/')
  LockScope Scope = LockScope::Exclusive;
  LockDepth Depth = LockDepth::Infinity;
  std::string Owner;      // the LOCK body's DAV:owner element as an XML fragment; empty when none
  std::string Principal;  // who took it (the key's name), for the log; not a check
  std::chrono::seconds Timeout{0};  // as granted at the last LOCK or refresh
  std::chrono::steady_clock::time_point Expires;
};

struct NewLock {
  std::string Root;
  LockScope Scope = LockScope::Exclusive;
  LockDepth Depth = LockDepth::Infinity;
  std::string Owner;
  std::string Principal;
  std::chrono::seconds Timeout = kDefaultLockTimeout;  // capped at kMaxLockTimeout
};

// Why a LOCK was not granted.
struct Refusal {
  enum Kind {
    Conflict,   // Root names a lock in the way (423 with DAV:no-conflicting-lock)
    TableFull,  // kMaxLocks reached (503)
  };
  Kind What = Conflict;
  std::string Root;
};

enum class UnlockResult {
  Removed,
  NotThisResource,  // no such live lock, or its scope does not cover the path (409)
};

// "path" without a trailing '/' ("/" stays "/").
std::string lockPath(std::string_view path);
// A fresh lock token "urn:uuid:<version-4 uuid>" from the system's random source.
std::string newLockToken();
// The time a Timeout header asks for, capped: nullopt (no header) → kDefaultLockTimeout.
std::chrono::seconds grantedTimeout(std::optional<std::chrono::seconds> asked);

// The store of locks. Every call forgets expired locks first. Implementations are safe to call
// from several threads at once.
class LockTable {
 public:
  virtual ~LockTable() = default;

  // Grants a new lock on request.Root unless a lock in the way conflicts (exclusive with
  // anything; shared with shared is fine): one on Root, one with depth infinity above it, or,
  // for a depth-infinity request, one anywhere below Root. Whether Root exists is the caller's
  // business (a LOCK on an unmapped URL creates an empty file beside this call).
  virtual std::expected<Lock, Refusal> lock(const NewLock& request) = 0;
  // Sets a new timeout (grantedTimeout applied by the caller) on the lock of token if it
  // applies to path (see locksOn); nullopt when it does not (412: the If header's token is not
  // a lock of this resource).
  virtual std::optional<Lock> refresh(std::string_view path, std::string_view token,
                                      std::chrono::seconds timeout) = 0;
  // Removes the lock of token if it applies to path (see locksOn).
  virtual UnlockResult unlock(std::string_view path, std::string_view token) = 0;
  // The live lock of token, if any.
  virtual std::optional<Lock> find(std::string_view token) = 0;
  // The locks that apply to path: those on it and those with depth infinity on a folder above.
  virtual std::vector<Lock> locksOn(std::string_view path) = 0;
  // The locks whose root is path or lies below it.
  virtual std::vector<Lock> locksWithin(std::string_view path) = 0;
  // Forgets the locks whose root is path or lies below it: after a DELETE of path, or a MOVE
  // away from it (RFC 4918 7.x: locks do not move with their resource).
  virtual void removeWithin(std::string_view path) = 0;
};

// The table in this process's memory: lost on restart.
class MemoryLockTable final : public LockTable {
 public:
  // now: the steady clock (tests pass their own).
  explicit MemoryLockTable(std::function<std::chrono::steady_clock::time_point()> now =
                               std::chrono::steady_clock::now,
                           std::size_t maxLocks = kMaxLocks);

  std::expected<Lock, Refusal> lock(const NewLock& request) override;
  std::optional<Lock> refresh(std::string_view path, std::string_view token,
                              std::chrono::seconds timeout) override;
  UnlockResult unlock(std::string_view path, std::string_view token) override;
  std::optional<Lock> find(std::string_view token) override;
  std::vector<Lock> locksOn(std::string_view path) override;
  std::vector<Lock> locksWithin(std::string_view path) override;
  void removeWithin(std::string_view path) override;

 private:
  void forgetExpired();
  [[nodiscard]] std::vector<const Lock*> applying(const std::string& path) const;
  [[nodiscard]] std::vector<const Lock*> within(const std::string& path) const;
  void erase(const std::string& token);

  std::function<std::chrono::steady_clock::time_point()> now_;
  std::size_t maxLocks_;
  std::mutex mutex_;
  std::unordered_map<std::string, Lock> byToken_;
  std::multimap<std::string, std::string> tokensByRoot_;  // root → token, ordered for subtrees
  std::multimap<std::chrono::steady_clock::time_point, std::string> tokensByExpiry_;
};

}  // namespace dav
