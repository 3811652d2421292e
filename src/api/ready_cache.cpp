/*
 * Serves a kept outcome while it is fresh, and otherwise lets one caller run the check while the
 * others wait on the condition variable for its result.
 */
#include "api/ready_cache.h"

ReadyCache::Outcome ReadyCache::get(const Check& check) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (last_ && time_.Steady() < freshUntil_) return *last_;
    if (!running_) break;
    const std::uint64_t seen = checks_;
    ++waiting_;
    // Comparing the count lets a waiter accept an outcome even if another check has already
    // started by the time it wakes.
    done_.wait(lock, [&] { return checks_ != seen || !running_; });
    --waiting_;
    // The outcome of the check waited for, however old the clock now says it is.
    if (checks_ != seen) return *last_;
  }
  running_ = true;
  // The check runs unlocked, so other callers can reach the wait meanwhile.
  lock.unlock();
  Result<void> ready;
  try {
    ready = check();
  } catch (...) {
    lock.lock();
    running_ = false;
    done_.notify_all();
    throw;
  }
  Outcome outcome{.Ready = std::move(ready), .CheckedAt = time_.UnixSeconds()};
  const auto ended = time_.Steady();
  lock.lock();
  last_ = outcome;
  freshUntil_ = ended + (outcome.Ready ? okFor_ : failFor_);
  ++checks_;
  running_ = false;
  done_.notify_all();
  return outcome;
}

std::size_t ReadyCache::waiting() {
  const std::lock_guard lock(mutex_);
  return waiting_;
}
