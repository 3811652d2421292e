#include "frame/failure_brake.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

FailureBrake::FailureBrake(std::int64_t limit, std::chrono::seconds ban, std::chrono::seconds window,
                           std::size_t capacity)
    : limit_(limit), ban_(ban), window_(window), capacity_(capacity) {}

FailureBrake::Attempt::Attempt(Attempt&& other) noexcept
    : brake_(std::exchange(other.brake_, nullptr)), key_(std::move(other.key_)), overflow_(other.overflow_) {}

FailureBrake::Attempt::~Attempt() {
  if (brake_ != nullptr) brake_->close(key_, overflow_, nullptr);
}

void FailureBrake::Attempt::refused(Clock::time_point now) {
  if (brake_ != nullptr) std::exchange(brake_, nullptr)->close(key_, overflow_, &now);
}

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

std::int64_t FailureBrake::waitFor(const Record& record, Clock::time_point now) const {
  if (record.BannedUntil > now) return std::chrono::ceil<std::chrono::seconds>(record.BannedUntil - now).count();
  // Attempts under way that would reach the limit if they fail: their outcome comes first.
  const std::int64_t counted = now - record.WindowStart >= window_ ? 0 : record.Count;
  return record.Open > 0 && counted + record.Open >= limit_ ? 1 : 0;
}

FailureBrake::Record* FailureBrake::find(const std::string& key) {
  const auto it = index_.find(key);
  if (it != index_.end()) return &*it->second;
  return full() && open_.empty() ? &overflow_ : nullptr;
}

FailureBrake::Record* FailureBrake::place(const std::string& key, Clock::time_point now) {
  if (const auto it = index_.find(key); it != index_.end()) {
    if (!it->second->Banned) open_.splice(open_.begin(), open_, it->second);
    return &*it->second;
  }
  if (full()) {
    if (open_.empty()) return &overflow_;
    index_.erase(open_.back().Key);
    open_.pop_back();
  }
  open_.push_front(Record{.Key = key, .WindowStart = now, .Count = 0, .BannedUntil = {}, .Banned = false, .Open = 0});
  index_.emplace(key, open_.begin());
  return &open_.front();
}

void FailureBrake::refuse(Record& record, Clock::time_point now) {
  if (!count(record, now) || &record == &overflow_) return;
  // Banned, or banned anew: its ban now ends last.
  const auto it = index_.at(record.Key);
  std::list<Record>& from = record.Banned ? banned_ : open_;
  record.Banned = true;
  banned_.splice(banned_.begin(), from, it);
}

std::int64_t FailureBrake::refusing(const std::string& address, Clock::time_point now) {
  if (limit_ <= 0) return 0;
  const std::string key = keyOf(address);
  const std::lock_guard lock(mutex_);
  releaseEnded(now);
  const Record* record = find(key);
  return record != nullptr ? waitFor(*record, now) : 0;
}

void FailureBrake::refused(const std::string& address, Clock::time_point now) {
  if (limit_ <= 0) return;
  const std::string key = keyOf(address);
  const std::lock_guard lock(mutex_);
  releaseEnded(now);
  refuse(*place(key, now), now);
}

std::expected<FailureBrake::Attempt, std::int64_t> FailureBrake::attempt(const std::string& address,
                                                                         Clock::time_point now) {
  if (limit_ <= 0) return Attempt(nullptr, {}, false);
  std::string key = keyOf(address);
  const std::lock_guard lock(mutex_);
  releaseEnded(now);
  Record& record = *place(key, now);
  if (const std::int64_t wait = waitFor(record, now); wait > 0) return std::unexpected(wait);
  ++record.Open;
  return Attempt(this, std::move(key), &record == &overflow_);
}

void FailureBrake::close(const std::string& key, bool overflow, const Clock::time_point* refusedAt) {
  const std::lock_guard lock(mutex_);
  // The attempt's record may have given its place to another since; then there is none to ease.
  Record* record = &overflow_;
  if (!overflow) {
    const auto it = index_.find(key);
    record = it != index_.end() ? &*it->second : nullptr;
  }
  if (record != nullptr && record->Open > 0) --record->Open;
  if (refusedAt == nullptr) return;
  releaseEnded(*refusedAt);
  refuse(overflow ? overflow_ : *place(key, *refusedAt), *refusedAt);
}
