#include "app/process.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <ctime>

namespace {

// Each relayed request holds a client socket and an SSH socket, and the default connection cap
// alone would meet the usual soft limit of 1024 descriptors: take what the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A listing's reply runs to hundreds of KiB. By default the allocator maps such blocks afresh
// and unmaps them when freed, and trims each thread's arena after a request, so the next request
// touches new pages: about 350 page faults per listing of 1,000 entries. Keeping up to a few MiB
// for the next request avoids them.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace

sigset_t prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts, so all inherit it
  tzset();
  raiseDescriptorLimit();
  tuneAllocator();
  return stopSignals;
}

StopSignals::StopSignals(sigset_t signals, std::function<void(int)> onStop, std::function<void()> onReload)
    : onStop_(std::move(onStop)), onReload_(std::move(onReload)), signals_(signals) {
  waiter_ = std::thread([this] {
    while (true) {
      int signal = 0;
      sigwait(&signals_, &signal);
      if (leaving_.load()) return;
      if (signal == SIGHUP) {
        onReload_();
        continue;
      }
      onStop_(signal);
      return;
    }
  });
}

StopSignals::~StopSignals() {
  leaving_.store(true);
  // A stop signal sent to the waiter alone ends its wait; it is blocked, so nothing else sees it.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}
