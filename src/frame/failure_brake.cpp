#include "frame/failure_brake.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

FailureBrake::FailureBrake(std::int64_t limit, std::chrono::seconds ban, std::chrono::seconds window,
                           std::size_t capacity)
    : limit_(limit), ban_(ban), window_(window), capacity_(capacity) {}

std::string FailureBrake::keyOf(std::string_view address) {
  const std::string text(address.substr(0, address.find('%')));
  in_addr v4{};
  std::array<char, INET6_ADDRSTRLEN> shown{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, shown.data(), shown.size()) != nullptr ? shown.data() : text;
  }
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::string(address);
  constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    std::memcpy(&v4, v6.data() + 12, 4);
    return inet_ntop(AF_INET, &v4, shown.data(), shown.size()) != nullptr ? shown.data() : text;
  }
  std::memset(v6.data() + 8, 0, 8);
  if (inet_ntop(AF_INET6, v6.data(), shown.data(), shown.size()) == nullptr) return text;
  return std::string(shown.data()) + "/64";
}

void FailureBrake::releaseEnded(Clock::time_point now) {
  while (!banned_.empty() && banned_.back().BannedUntil <= now) {
    banned_.back().Banned = false;
    open_.splice(open_.end(), banned_, std::prev(banned_.end()));
  }
}

bool FailureBrake::count(Record& record, Clock::time_point now) const {
  if (now - record.WindowStart >= window_) {
    record.WindowStart = now;
    record.Count = 0;
  }
  if (++record.Count < limit_) return false;
  record.BannedUntil = now + ban_;
  record.Count = 0;
  record.WindowStart = now;
  return true;
}

std::int64_t FailureBrake::refusing(const std::string& address, Clock::time_point now) {
  if (limit_ <= 0) return 0;
  const std::string key = keyOf(address);
  const std::lock_guard lock(mutex_);
  releaseEnded(now);
  Clock::time_point until;
  if (const auto it = index_.find(key); it != index_.end()) {
    until = it->second->BannedUntil;
  } else if (full() && open_.empty()) {
    until = overflow_.BannedUntil;
  }
  if (until <= now) return 0;
  return std::chrono::ceil<std::chrono::seconds>(until - now).count();
}

void FailureBrake::refused(const std::string& address, Clock::time_point now) {
  if (limit_ <= 0) return;
  const std::string key = keyOf(address);
  const std::lock_guard lock(mutex_);
  releaseEnded(now);
  auto it = index_.find(key);
  if (it == index_.end()) {
    if (full()) {
      if (open_.empty()) {
        count(overflow_, now);
        return;
      }
      index_.erase(open_.back().Key);
      open_.pop_back();
    }
    open_.push_front(Record{.Key = key, .WindowStart = now, .Count = 0, .BannedUntil = {}, .Banned = false});
    it = index_.emplace(key, open_.begin()).first;
  } else if (!it->second->Banned) {
    open_.splice(open_.begin(), open_, it->second);
  }
  Record& record = *it->second;
  if (!count(record, now)) return;
  // Banned, or banned anew: its ban now ends last.
  std::list<Record>& from = record.Banned ? banned_ : open_;
  record.Banned = true;
  banned_.splice(banned_.begin(), from, it->second);
}
