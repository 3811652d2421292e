#include "http/thread_cache.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace http {

struct ThreadCache::State {
  const std::chrono::milliseconds Linger;
  std::mutex Mutex;
  std::condition_variable Wake;
  std::deque<Job> Queue;  // jobs handed over and not yet taken by a waiting thread
  int Waiting = 0;        // threads waiting for a job
  bool Stopping = false;

  // Runs job, then the jobs handed over while this thread waits, until none comes in time.
  static void work(const std::shared_ptr<State>& state, Job job) {
    for (;;) {
      job();
      job = nullptr;  // what the job captured goes now, not when the next one arrives
      std::unique_lock lock(state->Mutex);
      ++state->Waiting;
      state->Wake.wait_for(lock, state->Linger, [&] { return !state->Queue.empty() || state->Stopping; });
      --state->Waiting;
      if (state->Queue.empty()) return;
      job = std::move(state->Queue.front());
      state->Queue.pop_front();
    }
  }
};

ThreadCache::ThreadCache(std::chrono::milliseconds linger) : state_(std::make_shared<State>(linger)) {}

ThreadCache::~ThreadCache() { stop(); }

void ThreadCache::run(Job job) {
  {
    const std::lock_guard lock(state_->Mutex);
    // Each waiting thread takes one job; a job beyond them gets a thread of its own.
    if (!state_->Stopping && static_cast<std::size_t>(state_->Waiting) > state_->Queue.size()) {
      state_->Queue.push_back(std::move(job));
      state_->Wake.notify_one();
      return;
    }
  }
  std::thread([state = state_, job = std::move(job)]() mutable { State::work(state, std::move(job)); }).detach();
}

void ThreadCache::stop() {
  {
    const std::lock_guard lock(state_->Mutex);
    state_->Stopping = true;
  }
  state_->Wake.notify_all();
}

}  // namespace http
