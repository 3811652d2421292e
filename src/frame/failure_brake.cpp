#include "frame/failure_brake.h"

FailureBrake::FailureBrake(std::int64_t limit, std::chrono::seconds ban, std::chrono::seconds window,
                           std::size_t capacity)
    : limit_(limit), ban_(ban), window_(window), capacity_(capacity) {}

std::int64_t FailureBrake::refusing(const std::string& address, Clock::time_point now) {
  if (limit_ <= 0) return 0;
  const std::lock_guard lock(mutex_);
  const auto it = index_.find(address);
  if (it == index_.end() || it->second->BannedUntil <= now) return 0;
  records_.splice(records_.begin(), records_, it->second);
  const auto left = it->second->BannedUntil - now;
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

void FailureBrake::refused(const std::string& address, Clock::time_point now) {
  if (limit_ <= 0) return;
  const std::lock_guard lock(mutex_);
  auto it = index_.find(address);
  if (it == index_.end()) {
    if (records_.size() >= capacity_) {
      index_.erase(records_.back().Address);
      records_.pop_back();
    }
    records_.push_front(Record{.Address = address, .WindowStart = now, .Count = 0, .BannedUntil = {}});
    it = index_.emplace(address, records_.begin()).first;
  } else {
    records_.splice(records_.begin(), records_, it->second);
  }
  Record& record = *it->second;
  if (now - record.WindowStart >= window_) {
    record.WindowStart = now;
    record.Count = 0;
  }
  if (++record.Count >= limit_) {
    record.BannedUntil = now + ban_;
    record.Count = 0;
    record.WindowStart = now;
  }
}
