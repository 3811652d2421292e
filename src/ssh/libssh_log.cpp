#include "ssh/libssh_log.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace ssh {

namespace {

thread_local LogCapture* tCapture = nullptr;

}  // namespace

// libssh calls this on the thread whose session logs; the log level is process-wide.
void onLibsshLog(int priority, const char* function, const char* buffer, void*) {
  if (tCapture == nullptr || priority > SSH_LOG_WARN || buffer == nullptr) return;
  std::string_view text(buffer);
  // The buffer reads "function: message".
  if (function != nullptr) {
    const std::size_t len = std::strlen(function);
    if (text.size() >= len + 2 && text.substr(0, len) == function && text.substr(len, 2) == ": ") {
      text.remove_prefix(len + 2);
    }
  }
  // ssh_set_error fills the session's error text first and logs it next.
  const char* error = ssh_get_error(tCapture->session_);
  if (error != nullptr && text == error) tCapture->errors_.emplace_back(text);
}

void ensureLibssh() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_callback(onLibsshLog);
    ssh_set_log_level(SSH_LOG_WARN);
  });
}

LogCapture::LogCapture(ssh_session session) : session_(session) { tCapture = this; }

LogCapture::~LogCapture() { tCapture = nullptr; }

}  // namespace ssh
