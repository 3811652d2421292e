#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "frame/clock.h"

// The last outcome of the readiness check, kept for a while so that probes cost no login each:
// a success for okFor, a failure for the shorter failFor (so that a server that comes back is
// seen soon). Callers that come while a check runs wait for its outcome rather than start one of
// their own: at most one check is under way at a time. Thread-safe.
class ReadyCache {
 public:
  using Check = std::function<Result<void>()>;

  struct Outcome {
    Result<void> Ready;          // ready, or why not
    std::int64_t CheckedAt = 0;  // when the check ended, UNIX seconds
  };

  static constexpr std::chrono::seconds kReadyFor{5};
  static constexpr std::chrono::seconds kNotReadyFor{2};

  // Does not take ownership of time, which must outlive the cache.
  explicit ReadyCache(const Clock& time, std::chrono::steady_clock::duration okFor = kReadyFor,
                      std::chrono::steady_clock::duration failFor = kNotReadyFor)
      : time_(time), okFor_(okFor), failFor_(failFor) {}
  ReadyCache(const ReadyCache&) = delete;
  ReadyCache& operator=(const ReadyCache&) = delete;

  // The kept outcome while it is fresh; else the outcome of the check under way, or of check run
  // now. A check that throws leaves nothing kept, and its waiters try again.
  Outcome get(const Check& check);

  // Callers waiting for a check under way.
  [[nodiscard]] std::size_t waiting();

 private:
  const Clock& time_;
  const std::chrono::steady_clock::duration okFor_;
  const std::chrono::steady_clock::duration failFor_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Outcome> last_;
  std::chrono::steady_clock::time_point freshUntil_;
  bool running_ = false;
  std::uint64_t checks_ = 0;  // checks that ended with an outcome
  std::size_t waiting_ = 0;
};
