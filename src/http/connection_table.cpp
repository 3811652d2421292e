#include "http/connection_table.h"

#include <sys/socket.h>

#include <algorithm>

namespace http {

namespace {

// How often limits are looked at: a limit ends at most this much late.
constexpr std::chrono::milliseconds kWatchEvery{100};

std::int64_t ticks(ConnectionTable::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void ConnectionTable::Entry::arm(Clock::time_point deadline, int how) {
  how_.store(how, std::memory_order_relaxed);
  deadline_.store(std::max<std::int64_t>(ticks(deadline), 1), std::memory_order_relaxed);
}

ConnectionTable::ConnectionTable(std::int64_t max) : max_(max), watcher_([this] { watch(); }) {}

ConnectionTable::~ConnectionTable() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

bool ConnectionTable::add(Entry& entry, int fd) {
  const std::lock_guard lock(mutex_);
  if (max_ > 0 && static_cast<std::int64_t>(entries_.size()) >= max_) return false;
  entry.fd_ = fd;
  entries_.push_back(&entry);
  return true;
}

void ConnectionTable::remove(Entry& entry) {
  {
    const std::lock_guard lock(mutex_);
    entries_.remove(&entry);
  }
  changed_.notify_all();
}

void ConnectionTable::shut(Entry& entry, int how) {
  entry.expired_.store(true);
  ::shutdown(entry.fd_, how);
}

void ConnectionTable::closeIdle() {
  stopping_.store(true);
  const std::lock_guard lock(mutex_);
  for (Entry* e : entries_) {
    if (e->idle_.load()) shut(*e, SHUT_RD);
  }
}

void ConnectionTable::closeAll() {
  const std::lock_guard lock(mutex_);
  for (Entry* e : entries_) shut(*e, SHUT_RDWR);
}

bool ConnectionTable::waitEmpty(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return entries_.empty(); });
}

void ConnectionTable::watch() {
  std::unique_lock lock(mutex_);
  while (!changed_.wait_for(lock, kWatchEvery, [&] { return ending_; })) {
    const std::int64_t now = ticks(Clock::now());
    const bool stop = stopping_.load();
    for (Entry* e : entries_) {
      const std::int64_t deadline = e->deadline_.load(std::memory_order_relaxed);
      if (e->expired_.load()) continue;
      if (deadline != 0 && now >= deadline) {
        shut(*e, e->how_.load(std::memory_order_relaxed));
      } else if (stop && e->idle_.load()) {
        shut(*e, SHUT_RD);  // went idle after the server began to stop
      }
    }
  }
}

}  // namespace http
