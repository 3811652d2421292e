/*
 * Turns a number of seconds into one fixed point on the steady clock, so that successive waits
 * share a single budget instead of each starting afresh.
 */
#include "ssh/setup_deadline.h"

#include <algorithm>
#include <string>

namespace ssh {

SetupDeadline::SetupDeadline(std::int64_t seconds) : seconds_(seconds) {
  if (seconds == 0) return;
  // Far beyond any real wait; keeps the time point from overflowing.
  constexpr std::int64_t kMaxSec = std::int64_t{1} << 32;
  // A negative count becomes one second ago, so passed() is true at once.
  at_ = Clock::now() + std::chrono::seconds(std::clamp<std::int64_t>(seconds, -1, kMaxSec));
}

std::chrono::milliseconds SetupDeadline::left(std::chrono::milliseconds cap) const {
  if (!at_) return cap;
  // Rounded up: with 0.4 ms to go the wait is 1 ms, not zero.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now());
  return std::clamp(left, std::chrono::milliseconds::zero(), cap);
}

Error SetupDeadline::silence(std::string_view step) const {
  std::string text = "ssh: no answer from the server during ";
  text += step;
  text += " after " + std::to_string(seconds_) + " s";
  return Error(std::move(text), ErrorKind::TimedOut);
}

}  // namespace ssh
