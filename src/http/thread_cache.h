#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace http {

// Runs jobs each on a thread of its own, reusing threads that finished a job a moment ago.
//
// A thread that finished its job waits up to the linger time for another one before it ends.
// Starting a thread per connection costs more than the thread: its stack is faulted in again, and
// per-thread state of the libraries (the memory allocator's caches, OpenSSL's random generators)
// is built and torn down for every request.
//
// Every thread is joined: one that ends joins the one that ended before it, and join() (or the
// destructor) the last, so no thread outlives the cache or anything its jobs use.
class ThreadCache {
 public:
  using Job = std::move_only_function<void()>;

  explicit ThreadCache(std::chrono::milliseconds linger);
  // Stops, and waits until every thread has ended, a running job first.
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Hands job to a waiting thread, or starts one for it. Throws std::system_error when no thread
  // can be started; the job is then destroyed without running.
  void run(Job job);
  // Waiting threads end now, and every thread ends after its current job.
  void stop();
  // After stop, once run is no longer called: waits until every thread started has ended.
  void join();

 private:
  struct Worker {
    std::thread Thread;
  };
  void work(std::list<Worker>::iterator self, Job job);

  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable wake_;   // a job was handed over, or the cache stops
  std::condition_variable ended_;  // the last running thread has ended
  std::deque<Job> queue_;  // jobs handed over and not yet taken by a waiting thread
  int waiting_ = 0;        // threads waiting for a job
  bool stopping_ = false;
  std::list<Worker> workers_;  // threads that have not ended
  std::thread last_;           // the thread that ended last, not yet joined
};

}  // namespace http
