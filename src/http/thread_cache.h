#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace http {

// Runs jobs each on a thread of its own, reusing threads that finished a job a moment ago.
//
// A thread that finished its job waits up to the linger time for another one before it ends.
// Starting a thread per connection costs more than the thread: its stack is faulted in again, and
// per-thread state of the libraries (the memory allocator's caches, OpenSSL's random generators)
// is built and torn down for every request.
class ThreadCache {
 public:
  using Job = std::move_only_function<void()>;

  explicit ThreadCache(std::chrono::milliseconds linger);
  // Waiting threads end; running ones end after their job. Does not wait for them.
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Hands job to a waiting thread, or starts one for it. Throws std::system_error when no thread
  // can be started; the job is then not run.
  void run(Job job);
  // Waiting threads end now, and every thread ends after its current job.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive this object
};

}  // namespace http
