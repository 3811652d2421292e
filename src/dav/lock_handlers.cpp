#include "dav/lock_handlers.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "dav/status_line.h"

namespace dav {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One TimeType of a Timeout header: "Infinite" or "Second-<digits>"; none when neither.
std::optional<std::chrono::seconds> timeType(std::string_view t) {
  if (equalsIgnoringCase(t, "Infinite")) return kMaxLockTimeout;
  if (t.size() <= 7 || !equalsIgnoringCase(t.substr(0, 7), "Second-")) return std::nullopt;
  const std::string_view digits = t.substr(7);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits asks for more than any cap: the cap it is.
  if (ec == std::errc::result_out_of_range) return kMaxLockTimeout;
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (n >= static_cast<std::uint64_t>(kMaxLockTimeout.count())) return kMaxLockTimeout;
  return std::chrono::seconds{static_cast<std::int64_t>(n)};
}

XmlWriter stringWriter(std::string& out) {
  return XmlWriter([&out](std::string_view piece) -> Result<void> {
    out += piece;
    return {};
  });
}

LockOutcome refused(int status, std::string message) {
  LockOutcome out;
  out.Status = status;
  out.Message = std::move(message);
  return out;
}

LockOutcome locked(std::string message, std::string root, std::string_view condition) {
  LockOutcome out = refused(423, std::move(message));
  out.Root = std::move(root);
  out.Condition = condition;
  return out;
}

LockOutcome granted(int status, Lock lock, bool fresh) {
  LockOutcome out;
  out.Status = status;
  out.Granted = std::move(lock);
  out.New = fresh;
  return out;
}

}  // namespace

std::expected<LockDepth, std::string> parseLockDepth(std::optional<std::string_view> header) {
  if (!header) return LockDepth::Infinity;
  const std::string_view v = trimmed(*header);
  if (v == "0") return LockDepth::Zero;
  if (equalsIgnoringCase(v, "infinity")) return LockDepth::Infinity;
  return std::unexpected("A LOCK's Depth is 0 or infinity, not \"" + std::string(v) + "\"");
}

std::chrono::seconds parseLockTimeout(std::optional<std::string_view> header) {
  if (!header) return kDefaultLockTimeout;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = trimmed(rest.substr(0, comma));
    if (const auto t = timeType(item)) return grantedTimeout(*t);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return kDefaultLockTimeout;
}

std::optional<std::string> parseLockTokenHeader(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const std::string_view v = trimmed(*header);
  if (v.size() < 3 || v.front() != '<' || v.back() != '>') return std::nullopt;
  const std::string_view token = v.substr(1, v.size() - 2);
  if (std::any_of(token.begin(), token.end(),
                  [](char c) { return c == '<' || c == '>' || c == ' ' || c == '\t'; }))
    return std::nullopt;
  return std::string(token);
}

void writeLockDiscovery(XmlWriter& w, std::span<const Lock> locks, const RootHref& href,
                        std::chrono::steady_clock::time_point now) {
  w.startDav("lockdiscovery");
  for (const Lock& lock : locks) {
    w.startDav("activelock");
    w.startDav("locktype");
    w.elementDav("write");
    w.end();
    w.startDav("lockscope");
    w.elementDav(lock.Scope == LockScope::Exclusive ? "exclusive" : "shared");
    w.end();
    w.elementDav("depth", lock.Depth == LockDepth::Zero ? "0" : "infinity");
    if (!lock.Owner.empty()) w.raw(lock.Owner);
    const auto left = std::chrono::ceil<std::chrono::seconds>(lock.Expires - now);
    w.elementDav("timeout", "Second-" + std::to_string(std::max<std::int64_t>(0, left.count())));
    w.startDav("locktoken");
    w.elementDav("href", lock.Token);
    w.end();
    w.startDav("lockroot");
    w.elementDav("href", href(lock.Root));
    w.end();
    w.end();
  }
  w.end();
}

void writeSupportedLock(XmlWriter& w) {
  w.startDav("supportedlock");
  for (const char* scope : {"exclusive", "shared"}) {
    w.startDav("lockentry");
    w.startDav("lockscope");
    w.elementDav(scope);
    w.end();
    w.startDav("locktype");
    w.elementDav("write");
    w.end();
    w.end();
  }
  w.end();
}

std::string lockReplyBody(const Lock& lock, const RootHref& href,
                          std::chrono::steady_clock::time_point now) {
  std::string out;
  XmlWriter w = stringWriter(out);
  w.startDav("prop");
  writeLockDiscovery(w, std::span<const Lock>(&lock, 1), href, now);
  (void)w.finish();
  return out;
}

std::string lockErrorBody(std::string_view condition, std::optional<std::string> href) {
  std::string out;
  XmlWriter w = stringWriter(out);
  w.startDav("error");
  w.startDav(condition);
  if (href) w.elementDav("href", *href);
  w.end();
  (void)w.finish();
  return out;
}

LockOutcome performLock(LockTable& table, const LockCall& call) {
  const std::chrono::seconds timeout = parseLockTimeout(call.Timeout);
  if (!call.Body) {
    if (!call.HasIf || call.Submitted.empty())
      return refused(400, "A LOCK without a body refreshes the lock its If header names, and none is named");
    for (const std::string& token : call.Submitted) {
      const auto held = table.find(token);
      if (!held || held->Principal != call.Principal) continue;
      if (auto renewed = table.refresh(call.Path, token, timeout)) return granted(200, std::move(*renewed), false);
    }
    return refused(412, "The If header names no lock of this resource to refresh");
  }
  const auto depth = parseLockDepth(call.Depth);
  if (!depth) return refused(400, depth.error());
  if (!call.Exists) {
    // The empty file joins its folder's members: a depth-0 lock on the folder wants its token.
    const auto allowed = checkLockRule(table, call.Path, {.Subtree = false, .Membership = true}, call.Submitted,
                                       call.Principal);
    if (!allowed)
      return locked("The folder is locked: the request must submit its lock token", allowed.error().Root,
                    "lock-token-submitted");
  }
  auto lock = table.lock(NewLock{.Root = call.Path,
                                 .Scope = call.Body->What == LockRequest::Scope::Shared ? LockScope::Shared
                                                                                    : LockScope::Exclusive,
                                 .Depth = *depth,
                                 .Owner = call.Body->Owner,
                                 .Principal = call.Principal,
                                 .Timeout = timeout});
  if (!lock) {
    if (lock.error().What == Refusal::TableFull) return refused(503, "Too many locks are held; try again later");
    const std::string& root = lock.error().Root;
    const std::string at = lockPath(call.Path);
    const bool below = root.size() > at.size() && root.starts_with(at) && (at == "/" || root[at.size()] == '/');
    if (below) {
      LockOutcome out = locked("A lock below the folder conflicts", root, "no-conflicting-lock");
      out.Status = 207;
      return out;
    }
    return locked("A conflicting lock is held", root, "no-conflicting-lock");
  }
  if (call.Exists) return granted(200, std::move(*lock), true);
  if (auto made = call.CreateEmpty ? call.CreateEmpty() : Result<void>{}; !made) {
    table.unlock(call.Path, lock->Token);
    LockOutcome out = refused(500, made.error().Text);
    out.Failure = made.error();
    return out;
  }
  return granted(201, std::move(*lock), true);
}

std::string lockMultistatusBody(std::string_view blocking, std::string_view requested) {
  std::string out;
  XmlWriter w = stringWriter(out);
  w.startDav("multistatus");
  for (const auto& [href, status] : {std::pair{blocking, 423}, std::pair{requested, 424}}) {
    w.startDav("response");
    w.elementDav("href", href);
    w.elementDav("status", statusLine(status));
    w.end();
  }
  (void)w.finish();
  return out;
}

int performUnlock(LockTable& table, std::string_view path, std::optional<std::string_view> lockTokenHeader,
                  std::string_view principal) {
  const auto token = parseLockTokenHeader(lockTokenHeader);
  if (!token) return 400;
  for (const Lock& lock : table.locksOn(path))
    if (lock.Token == *token && lock.Principal != principal) return 403;
  return table.unlock(path, *token) == UnlockResult::Removed ? 204 : 409;
}

}  // namespace dav
