#include "remote/session_pool.h"

#include <algorithm>
#include <utility>

#include "remote/shared_folder.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// How often idle sessions are looked after: well within the keep-alive patience of servers
// (sshd drops a client after ClientAliveInterval x ClientAliveCountMax without an answer).
constexpr std::chrono::seconds kTendEvery{1};

}  // namespace

SessionLease::~SessionLease() {
  if (!session_) return;
  if (pool_ != nullptr) {
    pool_->giveBack(std::move(session_), keep_);
  } else {
    session_->close();
  }
}

SessionPool::SessionPool(PoolSettings settings, ssh::DialSettings configured, Dialer dial, PoolObserver observer)
    : settings_(settings),
      configured_(std::move(configured)),
      dial_(std::move(dial)),
      observer_(std::move(observer)),
      startups_(static_cast<std::size_t>(settings.MaxStartups)) {
  if (settings_.Size > 0) tender_ = std::thread([this] { tend(); });
}

SessionPool::~SessionPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (tender_.joinable()) tender_.join();
  for (Idle& e : idle_) e.Session->close();
}

bool SessionPool::isConfigured(const ssh::DialSettings& target) const { return target.Server == configured_.Server; }

PoolCounts SessionPool::counts() {
  const std::lock_guard lock(mutex_);
  return PoolCounts{.Idle = static_cast<std::int64_t>(idle_.size()) + (checking_ ? 1 : 0), .InUse = inUse()};
}

std::int64_t SessionPool::inUse() const {
  return open_ - static_cast<std::int64_t>(idle_.size()) - (checking_ ? 1 : 0) - closing_;
}

Error SessionPool::busy(std::int64_t own) {
  return Error("SFTP server busy: " + std::to_string(inUse() - own) + " sessions in use", ErrorKind::Busy);
}

Result<std::unique_ptr<SftpSession>> SessionPool::dial(const ssh::DialSettings& target, Clock::time_point deadline) {
  std::optional<FifoSemaphore::Permit> permit;
  if (isConfigured(target)) {
    bool queued = false;
    permit = startups_.acquire(deadline, &queued);
    if (queued && observer_.QueuedForStartup) observer_.QueuedForStartup();
    if (!permit) {
      const std::lock_guard lock(mutex_);
      return fail(busy(1));  // the caller's own dial counts as open already
    }
  }
  const auto start = Clock::now();
  auto session = dial_(target, std::move(permit));
  if (isConfigured(target) && observer_.Dialled) observer_.Dialled(session.has_value(), Clock::now() - start);
  if (session && isConfigured(target)) {
    const auto took = Clock::now() - start;
    const std::lock_guard lock(mutex_);
    dialTime_ = dialTime_ == Clock::duration::zero() ? took : (dialTime_ * 3 + took) / 4;
    refusedAbove_ = refusedAbove_ > 0 ? std::max(refusedAbove_, open_) : 0;  // it took this many
  } else if (isConfigured(target)) {
    // With others open, a refusal is taken as the server's limit (some hosts allow 10 or fewer):
    // extra sessions stay below it for a while. With none open it says nothing about a limit.
    const std::lock_guard lock(mutex_);
    if (open_ > 1) {
      refusedAbove_ = open_ - 1;
      refusedAt_ = Clock::now();
    }
  }
  return session;
}

Result<SessionLease> SessionPool::acquire(std::string_view keyFolder) {
  const auto deadline = Clock::now() + std::chrono::seconds(settings_.WaitSec);
  // A session being checked may come back idle at once: no new one is dialled beside it.
  const auto roomOrIdle = [&] {
    return !idle_.empty() || (!checking_ && (settings_.MaxSessions <= 0 || open_ < settings_.MaxSessions));
  };
  std::unique_lock lock(mutex_);
  bool waitedForReturn = false;
  for (;;) {
    if (!changed_.wait_until(lock, deadline, roomOrIdle)) return fail(busy(0));
    if (idle_.empty() && !waitedForReturn && settings_.Size > 0 && lent_ > 0) {
      // A session in use may come back sooner than a new one could be dialled: in a burst of
      // short requests a few sessions serve them all, and the server is spared a login each.
      // Sessions of their own (connection tests) never come back, so they are not waited for.
      waitedForReturn = true;
      changed_.wait_until(lock, std::min(deadline, Clock::now() + dialTime_),
                          [&] { return !idle_.empty() || lent_ == 0; });
      continue;
    }
    if (idle_.empty()) break;
    if (auto lease = lendIdle(lock, keyFolder)) return std::move(*lease);
  }
  ++open_;
  lock.unlock();
  auto session = dial(configured_, deadline);
  if (!session) {
    discard(nullptr);
    return fail(session.error());
  }
  return lend(std::move(*session), keyFolder);
}

std::optional<SessionLease> SessionPool::lendIdle(std::unique_lock<std::mutex>& lock, std::string_view keyFolder) {
  // The most recently used session is the least likely to have been dropped by the server.
  std::unique_ptr<SftpSession> session = std::move(idle_.back().Session);
  idle_.pop_back();
  lock.unlock();
  if (session->alive()) {
    session->retryOnLostConnection(
        [this] { return dial(configured_, Clock::now() + std::chrono::seconds(settings_.WaitSec)); });
    return lend(std::move(session), keyFolder);
  }
  discard(std::move(session));
  lock.lock();
  return std::nullopt;
}

Result<SessionLease> SessionPool::extra(std::string_view keyFolder) {
  std::unique_lock lock(mutex_);
  while (!idle_.empty()) {
    if (auto lease = lendIdle(lock, keyFolder)) return std::move(*lease);
  }
  const bool refusedLately = refusedAbove_ > 0 && Clock::now() - refusedAt_ < kRefusalMemory;
  // No wait for the session the tending thread is checking: a stream asked for comes at once or
  // not at all.
  if ((settings_.MaxSessions > 0 && open_ >= settings_.MaxSessions) || (refusedLately && open_ >= refusedAbove_)) {
    return fail(busy(0));
  }
  ++open_;
  lock.unlock();
  auto session = dial(configured_, Clock::now() + std::chrono::seconds(settings_.WaitSec));
  if (!session) {
    discard(nullptr);
    return fail(session.error());
  }
  return lend(std::move(*session), keyFolder);
}

void SessionPool::confine(SftpSession& session, std::string_view keyFolder) const {
  const shared::Confinement c = shared::confinement(settings_.SharedFolder, keyFolder);
  session.confineTo(c.Folder, c.Within);
}

SessionLease SessionPool::lend(std::unique_ptr<SftpSession> session, std::string_view keyFolder) {
  confine(*session, keyFolder);
  {
    const std::lock_guard lock(mutex_);
    ++lent_;
  }
  return SessionLease(this, std::move(session), true);
}

Result<SessionLease> SessionPool::fresh(const ssh::DialSettings& target, std::string_view keyFolder) {
  const auto deadline = Clock::now() + std::chrono::seconds(settings_.WaitSec);
  if (!isConfigured(target)) {
    auto session = dial_(target, std::nullopt);
    if (!session) return fail(session.error());
    return SessionLease(nullptr, std::move(*session), false);
  }
  const auto room = [&] { return settings_.MaxSessions <= 0 || open_ < settings_.MaxSessions; };
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return room() || !idle_.empty(); })) return fail(busy(0));
  std::unique_ptr<SftpSession> evicted;
  if (room()) {
    ++open_;
  } else {
    // The oldest idle session makes way; its place in the count passes to the new one.
    evicted = std::move(idle_.front().Session);
    idle_.pop_front();
  }
  lock.unlock();
  if (evicted) evicted->close();
  auto session = dial(target, deadline);
  if (!session) {
    discard(nullptr);
    return fail(session.error());
  }
  confine(**session, keyFolder);
  return SessionLease(this, std::move(*session), false);
}

void SessionPool::closeIdle() {
  std::deque<Idle> closing;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    closing.swap(idle_);
  }
  stop_.notify_all();
  for (Idle& e : closing) discard(std::move(e.Session));
}

void SessionPool::giveBack(std::unique_ptr<SftpSession> session, bool keep) {
  if (keep) {
    session->confineTo({});
    const bool reusable = settings_.Size > 0 && session->reusable();
    const std::lock_guard lock(mutex_);
    --lent_;
    changed_.notify_all();
    if (reusable && !stopping_ && static_cast<std::int64_t>(idle_.size()) + (checking_ ? 1 : 0) < settings_.Size) {
      const auto now = Clock::now();
      idle_.push_back(Idle{.Session = std::move(session), .Since = now, .Checked = now});
      return;
    }
  }
  discard(std::move(session));
}

void SessionPool::discard(std::unique_ptr<SftpSession> session) {
  if (session) {
    {
      const std::lock_guard lock(mutex_);
      ++closing_;
    }
    finishClosing(std::move(session));
    return;
  }
  const std::lock_guard lock(mutex_);
  --open_;
  changed_.notify_all();
}

void SessionPool::finishClosing(std::unique_ptr<SftpSession> session) {
  session->close();
  const std::lock_guard lock(mutex_);
  --closing_;
  --open_;
  changed_.notify_all();
}

bool SessionPool::stillFit(const Idle& entry) {
  return Clock::now() - entry.Since < std::chrono::seconds(settings_.IdleSec) && entry.Session->alive();
}

void SessionPool::tend() {
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, kTendEvery, [&] { return stopping_; })) {
    const auto round = Clock::now();
    // Those given back since the round began were looked at then.
    const auto unchecked = [&](const Idle& e) { return e.Checked < round; };
    for (;;) {
      const auto it = std::find_if(idle_.begin(), idle_.end(), unchecked);
      if (it == idle_.end() || stopping_) break;
      Idle entry = std::move(*it);
      idle_.erase(it);
      checking_ = true;
      lock.unlock();
      const bool fit = stillFit(entry);
      lock.lock();
      checking_ = false;
      changed_.notify_all();
      if (fit && !stopping_) {
        entry.Checked = round;
        // Back in its place: the most recently used stays the first one handed out.
        const auto later = [&](const Idle& e) { return e.Since > entry.Since; };
        idle_.insert(std::find_if(idle_.begin(), idle_.end(), later), std::move(entry));
        continue;
      }
      ++closing_;
      lock.unlock();
      finishClosing(std::move(entry.Session));
      lock.lock();
    }
  }
}

}  // namespace remote
