#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

// The process-wide set-up before any thread starts: SIGPIPE ignored (a client gone mid-write is
// an error value), SIGTERM, SIGINT and SIGHUP blocked in every thread (the signal waiter takes
// them), the time zone read, the descriptor limit raised, the allocator tuned. Returns the signals.
sigset_t prepareProcess();

// Waits for the signals on a thread of its own: calls onReload for each SIGHUP, and onStop with
// the signal for the first SIGTERM or SIGINT, after which it waits no more. The destructor ends
// the wait when no stop signal came, so the thread never outlives its owner.
class StopSignals {
 public:
  StopSignals(sigset_t signals, std::function<void(int signal)> onStop, std::function<void()> onReload);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

 private:
  std::function<void(int)> onStop_;
  std::function<void()> onReload_;
  sigset_t signals_;
  std::atomic<bool> leaving_{false};
  std::thread waiter_;
};
