#include "http/connection_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace http {

namespace {

// How often limits are looked at while the server stops, for connections that go idle then.
constexpr std::chrono::milliseconds kWatchEvery{100};
// The longest the watcher sleeps with no limit due: limits are also looked at this often.
constexpr std::chrono::seconds kWatchAtLeastEvery{60};

std::int64_t ticks(ConnectionTable::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void ConnectionTable::Entry::arm(Clock::time_point deadline, int how) {
  how_.store(how, std::memory_order_relaxed);
  const std::int64_t at = std::max<std::int64_t>(ticks(deadline), 1);
  // Sequentially consistent with the watcher's store of wakeAt_ before it reads the limits:
  // either it reads this limit, or earlier() below reads 0 or the time it chose without it.
  deadline_.store(at);
  if (table_ != nullptr) table_->earlier(at);
}

bool ConnectionTable::Entry::setPhase(Phase phase) {
  // A compare-exchange against the table's: either it closes the entry while it waits, or the
  // entry leaves the wait (to serve) first and is passed over.
  int current = phase_.load();
  while (current != kEvicted) {
    if (phase_.compare_exchange_weak(current, static_cast<int>(phase))) return true;
  }
  return false;
}

bool ConnectionTable::Entry::setPhase(Phase phase, Clock::time_point since) {
  since_.store(ticks(since), std::memory_order_relaxed);
  return setPhase(phase);
}

void ConnectionTable::earlier(std::int64_t deadline) {
  const std::int64_t wakeAt = wakeAt_.load();
  if (wakeAt != 0 && deadline >= wakeAt) return;
  // Under the lock, so that the watcher is waiting by the time the notification comes; it then
  // looks at every limit again.
  { const std::lock_guard lock(mutex_); }
  wake_.notify_one();
}

ConnectionTable::ConnectionTable(std::int64_t max, std::int64_t perClient)
    : max_(max), perClient_(perClient), keepFree_(max / 4), watcher_([this] { watch(); }) {}

ConnectionTable::~ConnectionTable() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  wake_.notify_all();
  watcher_.join();
}

ConnectionTable::Registration::Registration(Registration&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), entry_(other.entry_) {}

ConnectionTable::Registration& ConnectionTable::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    table_ = std::exchange(other.table_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

void ConnectionTable::Registration::reset() {
  if (table_ != nullptr) std::exchange(table_, nullptr)->remove(entry_);
}

ConnectionTable::Registration ConnectionTable::add(int fd, std::string client) {
  const std::lock_guard lock(mutex_);
  const bool capped = perClient_ > 0 && !client.empty();
  // A client at its own cap makes no room for itself at the others' cost.
  if (capped) {
    const auto it = perClientCount_.find(client);
    if (it != perClientCount_.end() && it->second >= perClient_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  }
  const auto size = static_cast<std::int64_t>(entries_.size());
  // The place made is free once that connection's thread has closed it: a moment later.
  if (keepFree_ > 0 && size >= max_ - keepFree_) evictOldest();
  if (max_ > 0 && size >= max_) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (capped) ++perClientCount_[client];
  Entry& entry = entries_.emplace_back();
  if (capped) entry.client_ = std::move(client);
  entry.fd_ = fd;
  entry.since_.store(ticks(Clock::now()), std::memory_order_relaxed);
  entry.table_ = this;
  return Registration(this, std::prev(entries_.end()));
}

std::int64_t ConnectionTable::open() {
  const std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(entries_.size());
}

void ConnectionTable::remove(std::list<Entry>::iterator entry) {
  {
    const std::lock_guard lock(mutex_);
    if (!entry->client_.empty()) {
      auto it = perClientCount_.find(entry->client_);
      if (it != perClientCount_.end() && --it->second == 0) perClientCount_.erase(it);
    }
    entries_.erase(entry);
  }
  changed_.notify_all();
}

void ConnectionTable::shut(Entry& entry, int how) {
  entry.expired_.store(true);
  ::shutdown(entry.fd_, how);
}

void ConnectionTable::evictOldest() {
  // The chosen entry may leave its wait between the look and the exchange: then look again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Entry* oldest = nullptr;
    int phase = 0;
    std::int64_t since = 0;
    for (Entry& e : entries_) {
      const int p = e.phase_.load();
      if (p == static_cast<int>(Entry::Phase::Serving) || p == Entry::kEvicted || e.expired_.load()) continue;
      const std::int64_t s = e.since_.load(std::memory_order_relaxed);
      if (oldest == nullptr || s < since) {
        oldest = &e;
        phase = p;
        since = s;
      }
    }
    if (oldest == nullptr) return;
    if (oldest->phase_.compare_exchange_strong(phase, Entry::kEvicted)) {
      evicted_.fetch_add(1, std::memory_order_relaxed);
      shut(*oldest, SHUT_RD);
      return;
    }
  }
}

void ConnectionTable::closeIdle() {
  stopping_.store(true);
  const std::lock_guard lock(mutex_);
  for (Entry& e : entries_) {
    if (e.phase_.load() == static_cast<int>(Entry::Phase::Idle)) shut(e, SHUT_RD);
  }
  wake_.notify_one();  // from now on it looks often, for connections that go idle
}

void ConnectionTable::closeAll() {
  const std::lock_guard lock(mutex_);
  for (Entry& e : entries_) shut(e, SHUT_RDWR);
}

bool ConnectionTable::waitEmpty(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return entries_.empty(); });
}

void ConnectionTable::watch() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    wakeAt_.store(0);  // looking: a limit set from now on wakes it again
    const std::int64_t now = ticks(Clock::now());
    const bool stop = stopping_.load();
    std::int64_t next = ticks(Clock::now() + kWatchAtLeastEvery);
    for (Entry& e : entries_) {
      if (e.expired_.load()) continue;
      const std::int64_t deadline = e.deadline_.load();
      if (deadline != 0 && now >= deadline) {
        shut(e, e.how_.load(std::memory_order_relaxed));
      } else if (stop && e.phase_.load() == static_cast<int>(Entry::Phase::Idle)) {
        shut(e, SHUT_RD);  // went idle after the server began to stop
      } else if (deadline != 0) {
        next = std::min(next, deadline);
      }
    }
    if (stop) next = std::min(next, ticks(Clock::now() + kWatchEvery));
    wakeAt_.store(next);
    wake_.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(next)));
  }
}

}  // namespace http
