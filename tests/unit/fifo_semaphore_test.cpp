/*
 * Checks a counting gate that hands out permits in order of arrival. acquire takes an absolute
 * deadline and gives an optional permit, empty on a timeout, and destroying the permit gives its
 * place back. The queue tests use real threads and short sleeps.
 */
#include "base/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// in(0ms) is already due when acquire looks at it, so it tests for a permit that is free at once.
FifoSemaphore::Clock::time_point in(std::chrono::milliseconds d) { return FifoSemaphore::Clock::now() + d; }

}  // namespace

TEST(FifoSemaphore, AdmitsUpToItsCountAndReleasesOnDestruction) {
  FifoSemaphore gate(2);
  auto a = gate.acquire(in(0ms));
  auto b = gate.acquire(in(0ms));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.acquire(in(20ms)));
  a.reset();
  EXPECT_TRUE(gate.acquire(in(0ms)));
}

TEST(FifoSemaphore, ZeroMeansNoLimit) {
  FifoSemaphore gate(0);
  std::vector<FifoSemaphore::Permit> held;
  for (int i = 0; i < 100; ++i) {
    auto p = gate.acquire(in(0ms));
    ASSERT_TRUE(p);
    // Kept alive, so that 100 permits are out together; otherwise each would be returned at the
    // end of its round.
    held.push_back(std::move(*p));
  }
}

TEST(FifoSemaphore, WaitersAreServedInTheOrderTheyCame) {
  FifoSemaphore gate(1);
  auto first = gate.acquire(in(0ms));
  ASSERT_TRUE(first);
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> queued = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    // Each waiter is queued before the next one starts.
    threads.emplace_back([&, i] {
      ++queued;
      auto p = gate.acquire(in(10s));
      ASSERT_TRUE(p);
      const std::lock_guard lock(m);
      order.push_back(i);
    });
    while (queued.load() <= i) std::this_thread::yield();
    // queued goes up before acquire is called, so it proves just that the thread runs; the pause
    // gives it time to join the queue.
    std::this_thread::sleep_for(100ms);
  }
  first.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoSemaphore, AWaiterThatGaveUpLeavesThePermitToTheNext) {
  FifoSemaphore gate(1);
  auto held = gate.acquire(in(0ms));
  ASSERT_TRUE(held);
  EXPECT_FALSE(gate.acquire(in(10ms)));  // times out and leaves the queue
  std::optional<FifoSemaphore::Permit> later;
  std::thread waiter([&] { later = gate.acquire(in(10s)); });
  std::this_thread::sleep_for(20ms);
  held.reset();
  // The waiter writes later, so it must be joined before later is read.
  waiter.join();
  EXPECT_TRUE(later);
  later.reset();
  EXPECT_TRUE(gate.acquire(in(0ms)));  // nothing was lost on the way
}
