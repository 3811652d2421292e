#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

// A counting semaphore that admits waiters strictly in the order they came, each waiting until
// a deadline at most. A released permit goes straight to the first waiter, so a newcomer can
// never overtake the queue.
class FifoSemaphore {
 public:
  using Clock = std::chrono::steady_clock;

  // A taken permit; gives it back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }

    void reset();

   private:
    friend class FifoSemaphore;
    explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
    FifoSemaphore* owner_;  // null once given back
  };

  // count permits; 0 means no limit at all.
  explicit FifoSemaphore(std::size_t count) : unlimited_(count == 0), free_(count) {}

  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // A permit, or none when the deadline passed first. queued, when given, says whether the
  // caller had to wait in the queue.
  std::optional<Permit> acquire(Clock::time_point deadline, bool* queued = nullptr);

 private:
  struct Waiter {
    std::condition_variable Wake;
    bool Granted = false;
  };

  void release();

  const bool unlimited_;
  std::mutex mutex_;
  std::size_t free_;
  std::list<Waiter*> queue_;
};
