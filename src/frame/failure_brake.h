#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// Slows down guessing: an address with `limit` refused attempts within `window` of its first
// one is refused outright for `ban`. Addresses are counted by keyOf, so one client cannot spread
// its guesses over spellings of its address or over the addresses of its IPv6 /64.
//
// The table holds at most `capacity` addresses. A new one takes the place of the least recently
// seen address that is not banned; a banned address is never dropped for another. When every
// place holds a banned address, the addresses that find no place share one record: together they
// are refused once they have made `limit` refused attempts within the window, for as long as no
// place is free. Thread-safe.
class FailureBrake {
 public:
  using Clock = std::chrono::steady_clock;

  // An attempt whose outcome is not known yet, such as a login under way. While it is open it
  // counts against the limit as a refusal does, so that attempts made at once cannot pass the
  // brake together; refused() makes it a refusal, and closed without that it leaves nothing.
  // The brake must outlive it.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void refused(Clock::time_point now);

   private:
    friend class FailureBrake;
    Attempt(FailureBrake* brake, std::string key, bool overflow)
        : brake_(brake), key_(std::move(key)), overflow_(overflow) {}
    FailureBrake* brake_;  // null once closed
    std::string key_;
    bool overflow_;  // counted on the record shared by the addresses that found no place
  };

  // limit 0: never brakes.
  FailureBrake(std::int64_t limit, std::chrono::seconds ban, std::chrono::seconds window = std::chrono::seconds(60),
               std::size_t capacity = 10'000);

  // What address is counted as: an IPv4 address, or an IPv6 one that maps IPv4, as the dotted
  // IPv4 text; any other IPv6 address (a zone after '%' dropped) as its /64 ("2001:db8:1:2::/64");
  // text that is no IP address as it is.
  static std::string keyOf(std::string_view address);

  // Whole seconds (rounded up) that address is still refused for; 0 when it is not.
  std::int64_t refusing(const std::string& address, Clock::time_point now);
  // Records one refused attempt from address.
  void refused(const std::string& address, Clock::time_point now);
  // Opens an attempt from address; the whole seconds to wait instead when address is refused now
  // (1 while its open attempts reach the limit).
  std::expected<Attempt, std::int64_t> attempt(const std::string& address, Clock::time_point now);

 private:
  struct Record {
    std::string Key;
    Clock::time_point WindowStart;
    std::int64_t Count = 0;
    Clock::time_point BannedUntil;
    bool Banned = false;  // held in banned_
    std::int64_t Open = 0;  // attempts under way
  };

  // Moves the records whose ban has ended back among the unbanned ones, as the least recent.
  void releaseEnded(Clock::time_point now);
  // Counts one refused attempt on record; true when it starts a ban.
  bool count(Record& record, Clock::time_point now) const;
  // The record that counts key: its own, the shared one when every place is banned, else none.
  Record* find(const std::string& key);
  // The record that counts key, made in a place when it has none (the shared one when every
  // place is banned); seen now.
  Record* place(const std::string& key, Clock::time_point now);
  // Counts a refusal on record and bans it at the limit.
  void refuse(Record& record, Clock::time_point now);
  [[nodiscard]] std::int64_t waitFor(const Record& record, Clock::time_point now) const;
  // Ends an open attempt of key; a refusal too when refusedAt is given.
  void close(const std::string& key, bool overflow, const Clock::time_point* refusedAt);
  [[nodiscard]] bool full() const { return open_.size() + banned_.size() >= capacity_; }

  const std::int64_t limit_;
  const std::chrono::seconds ban_;
  const std::chrono::seconds window_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Record> open_;    // not banned, most recently seen first
  std::list<Record> banned_;  // banned, the latest ban first, so the first to end is last
  std::unordered_map<std::string, std::list<Record>::iterator> index_;
  Record overflow_;           // the addresses that found every place banned
};
