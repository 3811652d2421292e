#pragma once

#include <string>
#include <vector>

namespace ssh {

// Initialises libssh once per process (ssh_init) and routes its log into captureLog.
// Safe to call from any thread, any number of times.
void ensureLibssh();

// Collects, on this thread and while it lives, the messages that libssh logs at warning level
// or above. libssh reports every error there as it happens, while its per-session error text is
// overwritten by later failures (a closed socket after a key-exchange failure, for instance), so
// the first captured messages name the cause. Captures do not nest.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, oldest first, without libssh's "function: " prefix.
  [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
};

}  // namespace ssh
