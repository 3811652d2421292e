#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

// The process-wide set-up before any thread starts: SIGPIPE ignored (a client gone mid-write is
// an error value), SIGTERM and SIGINT blocked in every thread (the stop waiter takes them), the
// time zone read, the descriptor limit raised, the allocator tuned. Returns the stop signals.
sigset_t prepareProcess();

// Waits for SIGTERM or SIGINT on a thread of its own and calls onStop with the signal, once.
// The destructor ends the wait when no signal came, so the thread never outlives its owner.
class StopSignals {
 public:
  StopSignals(sigset_t signals, std::function<void(int signal)> onStop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

 private:
  std::function<void(int)> onStop_;
  sigset_t signals_;
  std::atomic<bool> leaving_{false};
  std::thread waiter_;
};
