#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace ssh {

// The time limit of a session's whole set-up: TCP connect, version exchange, key exchange,
// login, channel, subsystem and the SFTP version reply together.
class SetupDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // seconds from now; 0: no limit; negative: already passed.
  explicit SetupDeadline(std::int64_t seconds);

  [[nodiscard]] std::optional<Clock::time_point> at() const { return at_; }
  [[nodiscard]] bool passed() const { return at_ && Clock::now() >= *at_; }
  // What is left, for a wait of at most cap: cap without a limit, zero once passed.
  [[nodiscard]] std::chrono::milliseconds left(std::chrono::milliseconds cap) const;

  // "ssh: no answer from the server during <step> after <seconds> s", ErrorKind::TimedOut.
  [[nodiscard]] Error silence(std::string_view step) const;

 private:
  std::int64_t seconds_;
  std::optional<Clock::time_point> at_;
};

}  // namespace ssh
