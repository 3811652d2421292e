#pragma once

#include <string>
#include <vector>

#include <libssh/libssh.h>

namespace ssh {

// Initialises libssh once per process (ssh_init) and routes its log into captureLog.
// Safe to call from any thread, any number of times.
void ensureLibssh();

// Collects, on this thread and while it lives, the errors that libssh sets on one session.
// libssh logs every error as it sets it, while the session's error text is overwritten by later
// failures (a closed socket after a key-exchange failure, for instance), so the first captured
// error names the cause. Warnings logged at the same level (libssh logs some on every connect)
// are told apart by comparing with the session's error text as they arrive. Captures do not nest.
class LogCapture {
 public:
  explicit LogCapture(ssh_session session);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The errors so far, oldest first, without libssh's "function: " prefix.
  [[nodiscard]] const std::vector<std::string>& errors() const { return errors_; }

 private:
  friend void onLibsshLog(int, const char*, const char*, void*);
  ssh_session session_;
  std::vector<std::string> errors_;
};

}  // namespace ssh
