#include "http/thread_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::size_t threadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Polls until the process is back to count threads; false when it is not within 10 s.
bool threadsBackTo(std::size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (threadCount() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::thread::id runAndWait(http::ThreadCache& cache) {
  std::promise<std::thread::id> where;
  auto got = where.get_future();
  cache.run([&where] { where.set_value(std::this_thread::get_id()); });
  return got.get();
}

// Counts a thread that ran a job until it ends: its destructor runs as the thread ends.
struct ThreadMark {
  explicit ThreadMark(std::atomic<int>& live) : Live(live) { ++Live; }
  ~ThreadMark() { --Live; }
  std::atomic<int>& Live;
};

}  // namespace

TEST(ThreadCache, AFinishedThreadTakesTheNextJobAndEndsAfterItsLinger) {
  const std::size_t before = threadCount();
  http::ThreadCache cache(300ms);
  const auto first = runAndWait(cache);
  std::this_thread::sleep_for(50ms);  // the thread is waiting for a job now
  EXPECT_EQ(runAndWait(cache), first);
  EXPECT_TRUE(threadsBackTo(before));
}

TEST(ThreadCache, JobsAtOnceEachGetAThread) {
  const std::size_t before = threadCount();
  http::ThreadCache cache(60s);
  std::latch allRunning(3);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  for (int i = 0; i < 3; ++i) {
    cache.run([&allRunning, go] {
      allRunning.count_down();
      go.wait();
    });
  }
  allRunning.wait();  // would never return if a job waited for another to finish
  release.set_value();
  cache.stop();
  EXPECT_TRUE(threadsBackTo(before));
}

TEST(ThreadCache, StopEndsWaitingThreadsAtOnce) {
  const std::size_t before = threadCount();
  http::ThreadCache cache(600s);
  runAndWait(cache);
  cache.stop();
  EXPECT_TRUE(threadsBackTo(before));
}

TEST(ThreadCache, TheEndWaitsForARunningJob) {
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    http::ThreadCache cache(60s);
    cache.run([&] {
      started.count_down();
      std::this_thread::sleep_for(100ms);  // the cache is being destroyed meanwhile
      finished = true;
    });
    started.wait();
  }
  EXPECT_TRUE(finished);
}

TEST(ThreadCache, NoThreadOutlivesTheCache) {
  std::atomic<int> live{0};
  {
    // Threads end after a short linger while others start, and ended ones wait to be joined.
    http::ThreadCache cache(2ms);
    for (int i = 0; i < 60; ++i) {
      cache.run([&live] {
        thread_local ThreadMark mark(live);
        std::this_thread::sleep_for(1ms);
      });
      if (i % 10 == 9) std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(live.load(), 0);
}
