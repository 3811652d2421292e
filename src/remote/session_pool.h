#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fifo_semaphore.h"
#include "remote/session.h"

namespace remote {

class SessionPool;

// How sessions to the configured server are opened and kept.
struct PoolSettings {
  std::int64_t MaxStartups = 8;  // connections unauthenticated at once; 0: no limit
  std::int64_t Size = 0;         // idle sessions kept for reuse; 0: a session per request
  std::int64_t IdleSec = 60;     // an idle session is closed after this long
  std::int64_t MaxSessions = 0;  // sessions open at once, in use and idle; 0: no limit
  std::int64_t WaitSec = 30;     // how long a request waits for a start-up slot or a session
  // A large download over a long link is read over up to this many sessions at once (1: over
  // its own alone), when it has StreamMinBytes or more.
  std::size_t Streams = 8;
  std::uint64_t StreamMinBytes = 64ULL << 20;
  // The one folder of the configured server that requests may reach (absolute, or relative to
  // the login folder); empty: every path the account can read.
  std::string SharedFolder;
};

// What the pool tells about its work as it happens, for the service's figures; each may be empty.
struct PoolObserver {
  // A dial of the configured server ended, well or not, after that long (the start-up queue's
  // wait not counted).
  std::function<void(bool ok, std::chrono::steady_clock::duration took)> Dialled;
  // A dial had to queue for a start-up turn.
  std::function<void()> QueuedForStartup;
};

// The pool's sessions to the configured server at one moment; a session being closed counts in
// neither.
struct PoolCounts {
  std::int64_t Idle = 0;   // kept for reuse, the one being checked included
  std::int64_t InUse = 0;  // lent out, or being dialled
};

// Opens a session: dialSession in the service, a fake in tests. The permit, when given, is to be
// held until the session is ready or has failed.
using Dialer = std::function<Result<std::unique_ptr<SftpSession>>(const ssh::DialSettings&,
                                                                  std::optional<FifoSemaphore::Permit>)>;

// A session lent to one request: given back to the pool when it goes out of scope if it is
// clean and the pool keeps sessions, closed otherwise.
class SessionLease {
 public:
  SessionLease(SessionLease&& other) noexcept
      : pool_(other.pool_), session_(std::move(other.session_)), keep_(other.keep_) {}
  SessionLease& operator=(SessionLease&&) = delete;
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  ~SessionLease();

  SftpSession& operator*() const { return *session_; }
  SftpSession* operator->() const { return session_.get(); }

 private:
  friend class SessionPool;
  SessionLease(SessionPool* pool, std::unique_ptr<SftpSession> session, bool keep)
      : pool_(pool), session_(std::move(session)), keep_(keep) {}

  SessionPool* pool_;  // null: a session to another server, closed at the end
  std::unique_ptr<SftpSession> session_;
  bool keep_;  // may go back to the pool
};

// The sessions of the process. Every dial to the configured server waits for a start-up slot
// (first come, first served), so that the server never sees more unauthenticated connections
// from us than it admits. With a size above 0, clean sessions are kept idle for the next request,
// and a request that finds none waits for one in use to come back for at most as long as a dial
// takes; a thread closes sessions idle too long and answers the server's keep-alives on the
// others, taking one idle session at a time to check it (a request that finds no other idle
// waits for that check rather than dialling beside it). The lock is held only to hand a session
// or a count over, never across I/O.
//
// A session to the configured server is, at any moment, in one state: being dialled or in use
// (lent, or a connection test's own), idle, being checked, or being closed.
class SessionPool {
 public:
  // configured: the server and account of every request but the connection test's own.
  SessionPool(PoolSettings settings, ssh::DialSettings configured, Dialer dial = dialSession,
              PoolObserver observer = {});
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;
  ~SessionPool();

  // A session to the configured server: an idle one that is still alive, or a new one, confined
  // for this lease to keyFolder under the shared folder (see shared::confinement; both empty:
  // unconfined). Errors: those of dialSession, or ErrorKind::Busy "SFTP server busy: N sessions
  // in use" after the wait.
  Result<SessionLease> acquire(std::string_view keyFolder = {});
  // A further session for a request that holds one already (a download read over several): an
  // idle one, or a new one if the limits allow it at once: no wait for a session in use, no more
  // open than SFTP_MAX_SESSIONS, and none beyond the count the server last refused to go past
  // (forgotten after kRefusalMemory). ErrorKind::Busy when there is none to be had.
  Result<SessionLease> extra(std::string_view keyFolder = {});
  // A new session of its own, closed when the lease ends; confined as acquire's when target is
  // the configured server, unconfined for any other.
  Result<SessionLease> fresh(const ssh::DialSettings& target, std::string_view keyFolder = {});

  [[nodiscard]] const PoolSettings& settings() const { return settings_; }
  [[nodiscard]] const ssh::DialSettings& configured() const { return configured_; }

  [[nodiscard]] PoolCounts counts();

  // How long a refused dial keeps extra sessions from going past the count open then.
  static constexpr std::chrono::minutes kRefusalMemory{10};

  // Closes the idle sessions and keeps no more: for the end of the process.
  void closeIdle();

 private:
  friend class SessionLease;
  struct Idle {
    std::unique_ptr<SftpSession> Session;
    std::chrono::steady_clock::time_point Since;    // given back
    std::chrono::steady_clock::time_point Checked;  // last looked at by the tending thread
  };

  bool isConfigured(const ssh::DialSettings& target) const;
  // An idle session that is still alive, lent, or none. Needs lock held on mutex_; unlocks it
  // while a session is checked or closed.
  std::optional<SessionLease> lendIdle(std::unique_lock<std::mutex>& lock, std::string_view keyFolder);
  // Dials target, through the start-up gate when it is the configured server.
  Result<std::unique_ptr<SftpSession>> dial(const ssh::DialSettings& target,
                                            std::chrono::steady_clock::time_point deadline);
  // Sessions open and neither idle, being checked nor being closed: dials in progress included.
  // Needs mutex_.
  std::int64_t inUse() const;
  // "SFTP server busy: N sessions in use", N not counting own sessions of the caller. Needs mutex_.
  Error busy(std::int64_t own);
  // A lease of a session that may come back to the pool, confined for it to keyFolder.
  SessionLease lend(std::unique_ptr<SftpSession> session, std::string_view keyFolder);
  // Confines session to keyFolder under the shared folder for the request it is lent to.
  void confine(SftpSession& session, std::string_view keyFolder) const;
  // A session coming back is no longer confined to its request's folder.
  void giveBack(std::unique_ptr<SftpSession> session, bool keep);
  // Ends a session that counted as open (none: a dial that failed), closing it outside the lock.
  void discard(std::unique_ptr<SftpSession> session);
  // Closes a session already counted as being closed, outside the lock, then forgets it.
  void finishClosing(std::unique_ptr<SftpSession> session);
  // Every second: each idle session in turn, oldest first, is taken out, checked and put back in
  // its place or closed.
  void tend();
  // Checks one idle session outside the lock: false when it is to be closed.
  bool stillFit(const Idle& entry);

  const PoolSettings settings_;
  const ssh::DialSettings configured_;
  const Dialer dial_;
  const PoolObserver observer_;
  FifoSemaphore startups_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t open_ = 0;     // sessions to the configured server, in every state
  std::deque<Idle> idle_;     // oldest first
  std::int64_t lent_ = 0;     // sessions lent that may come back
  bool checking_ = false;     // the tending thread has one idle session out to check it
  std::int64_t closing_ = 0;  // sessions being closed
  // How long a dial to the configured server takes, on a moving average: a request waits at most
  // this long for a session in use to come back before it dials one of its own.
  std::chrono::steady_clock::duration dialTime_{};
  // The sessions that were open to the configured server when it last refused one more, and
  // when; extra sessions do not go past it.
  std::int64_t refusedAbove_ = 0;
  std::chrono::steady_clock::time_point refusedAt_{};
  bool stopping_ = false;
  std::condition_variable stop_;
  std::thread tender_;
};

}  // namespace remote
