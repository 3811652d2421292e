#include "remote/session_pool.h"

#include <algorithm>
#include <utility>
#include <vector>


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
  return PoolCounts{.Idle = static_cast<std::int64_t>(idle_.size()), .InUse = inUse()};
}

std::int64_t SessionPool::inUse() const { return open_ - static_cast<std::int64_t>(idle_.size()); }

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
  if (session && isConfigured(target) && !settings_.SharedFolder.empty()) {
    (*session)->confineTo(settings_.SharedFolder);
  }
  if (isConfigured(target) && observer_.Dialled) observer_.Dialled(session.has_value(), Clock::now() - start);
  if (session && isConfigured(target)) {
    const auto took = Clock::now() - start;
    const std::lock_guard lock(mutex_);
    dialTime_ = dialTime_ == Clock::duration::zero() ? took : (dialTime_ * 3 + took) / 4;
  }
  return session;
}

Result<SessionLease> SessionPool::acquire() {
  const auto deadline = Clock::now() + std::chrono::seconds(settings_.WaitSec);
  const auto roomOrIdle = [&] {
    return !idle_.empty() || settings_.MaxSessions <= 0 || open_ < settings_.MaxSessions;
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
    // The most recently used session is the least likely to have been dropped by the server.
    std::unique_ptr<SftpSession> session = std::move(idle_.back().Session);
    idle_.pop_back();
    lock.unlock();
    if (session->alive()) {
      session->retryOnLostConnection(
          [this] { return dial(configured_, Clock::now() + std::chrono::seconds(settings_.WaitSec)); });
      return lend(std::move(session));
    }
    discard(std::move(session));
    lock.lock();
  }
  ++open_;
  lock.unlock();
  auto session = dial(configured_, deadline);
  if (!session) {
    discard(nullptr);
    return fail(session.error());
  }
  return lend(std::move(*session));
}

SessionLease SessionPool::lend(std::unique_ptr<SftpSession> session) {
  {
    const std::lock_guard lock(mutex_);
    ++lent_;
  }
  return SessionLease(this, std::move(session), true);
}

Result<SessionLease> SessionPool::fresh(const ssh::DialSettings& target) {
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
    const bool reusable = settings_.Size > 0 && session->reusable();
    const std::lock_guard lock(mutex_);
    --lent_;
    changed_.notify_all();
    if (reusable && !stopping_ && static_cast<std::int64_t>(idle_.size()) < settings_.Size) {
      idle_.push_back(Idle{std::move(session), Clock::now()});
      return;
    }
  }
  discard(std::move(session));
}

void SessionPool::discard(std::unique_ptr<SftpSession> session) {
  if (session) session->close();
  const std::lock_guard lock(mutex_);
  --open_;
  changed_.notify_all();
}

void SessionPool::tend() {
  const auto maxIdle = std::chrono::seconds(settings_.IdleSec);
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, kTendEvery, [&] { return stopping_; })) {
    // Each idle session is looked at outside the lock; meanwhile it still counts as open.
    std::deque<Idle> batch;
    batch.swap(idle_);
    lock.unlock();
    const auto now = Clock::now();
    std::deque<Idle> kept;
    std::vector<std::unique_ptr<SftpSession>> ended;
    for (Idle& e : batch) {
      if (now - e.Since >= maxIdle || !e.Session->alive()) {
        ended.push_back(std::move(e.Session));
      } else {
        kept.push_back(std::move(e));
      }
    }
    lock.lock();
    // The kept ones are older than any given back in the meantime.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) idle_.push_front(std::move(*it));
    while (static_cast<std::int64_t>(idle_.size()) > settings_.Size) {
      ended.push_back(std::move(idle_.front().Session));
      idle_.pop_front();
    }
    changed_.notify_all();
    if (ended.empty()) continue;
    lock.unlock();
    for (auto& session : ended) session->close();
    lock.lock();
    open_ -= static_cast<std::int64_t>(ended.size());
    changed_.notify_all();
  }
}

}  // namespace remote
