#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

// Slows down guessing: an address with `limit` refused attempts within `window` of its first
// one is refused outright for `ban`. The table holds at most `capacity` addresses, the least
// recently seen dropped first, so a flood from many addresses cannot grow it. Thread-safe.
class FailureBrake {
 public:
  using Clock = std::chrono::steady_clock;

  // limit 0: never brakes.
  FailureBrake(std::int64_t limit, std::chrono::seconds ban, std::chrono::seconds window = std::chrono::seconds(60),
               std::size_t capacity = 10'000);

  // Whole seconds (rounded up) that address is still refused for; 0 when it is not.
  std::int64_t refusing(const std::string& address, Clock::time_point now);
  // Records one refused attempt from address.
  void refused(const std::string& address, Clock::time_point now);

 private:
  struct Record {
    std::string Address;
    Clock::time_point WindowStart;
    std::int64_t Count = 0;
    Clock::time_point BannedUntil;
  };

  const std::int64_t limit_;
  const std::chrono::seconds ban_;
  const std::chrono::seconds window_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Record> records_;  // most recently seen first
  std::unordered_map<std::string, std::list<Record>::iterator> index_;
};
