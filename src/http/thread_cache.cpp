#include "http/thread_cache.h"

#include <utility>

namespace http {

ThreadCache::ThreadCache(std::chrono::milliseconds linger) : linger_(linger) {}

ThreadCache::~ThreadCache() {
  stop();
  join();
}

void ThreadCache::work(std::list<Worker>::iterator self, Job job) {
  std::unique_lock lock(mutex_, std::defer_lock);
  for (;;) {
    job();
    job = nullptr;  // what the job captured goes now, not when the next one arrives
    lock.lock();
    ++waiting_;
    wake_.wait_for(lock, linger_, [&] { return !queue_.empty() || stopping_; });
    --waiting_;
    if (queue_.empty()) break;
    job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
  }
  // This thread is done: whoever joins it joins the one that ended before it through it.
  std::thread before = std::exchange(last_, std::move(self->Thread));
  workers_.erase(self);
  if (workers_.empty()) ended_.notify_all();
  lock.unlock();
  if (before.joinable()) before.join();
}

void ThreadCache::run(Job job) {
  const std::lock_guard lock(mutex_);
  // Each waiting thread takes one job; a job beyond them gets a thread of its own.
  if (!stopping_ && static_cast<std::size_t>(waiting_) > queue_.size()) {
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return;
  }
  // Started under the lock, so the thread finds its entry complete when it takes the lock.
  const auto self = workers_.emplace(workers_.end());
  try {
    self->Thread = std::thread([this, self, job = std::move(job)]() mutable { work(self, std::move(job)); });
  } catch (...) {
    workers_.erase(self);
    throw;
  }
}

void ThreadCache::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void ThreadCache::join() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return workers_.empty(); });
  std::thread last = std::move(last_);
  lock.unlock();
  // It joins the one that ended before it, which joined its own predecessor, and so on.
  if (last.joinable()) last.join();
}

}  // namespace http
