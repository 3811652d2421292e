#include "base/fifo_semaphore.h"

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void FifoSemaphore::Permit::reset() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::acquire(Clock::time_point deadline, bool* queued) {
  if (queued != nullptr) *queued = false;
  if (unlimited_) return Permit(this);
  std::unique_lock lock(mutex_);
  if (queue_.empty() && free_ > 0) {
    --free_;
    return Permit(this);
  }
  if (queued != nullptr) *queued = true;
  Waiter me;
  const auto place = queue_.insert(queue_.end(), &me);
  if (!me.Wake.wait_until(lock, deadline, [&] { return me.Granted; })) {
    queue_.erase(place);
    return std::nullopt;
  }
  return Permit(this);
}

void FifoSemaphore::release() {
  if (unlimited_) return;
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  Waiter* first = queue_.front();
  queue_.pop_front();
  first->Granted = true;
  first->Wake.notify_one();
}
