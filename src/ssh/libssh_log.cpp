#include "ssh/libssh_log.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace ssh {

namespace {

thread_local std::vector<std::string>* tCapture = nullptr;

// libssh calls this on the thread whose session logs; the log level is process-wide.
void onLog(int priority, const char* function, const char* buffer, void*) {
  if (tCapture == nullptr || priority > SSH_LOG_WARN || buffer == nullptr) return;
  std::string_view text(buffer);
  // The buffer reads "function: message".
  if (function != nullptr) {
    const std::size_t len = std::strlen(function);
    if (text.size() >= len + 2 && text.substr(0, len) == function && text.substr(len, 2) == ": ") {
      text.remove_prefix(len + 2);
    }
  }
  tCapture->emplace_back(text);
}

}  // namespace

void ensureLibssh() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_callback(onLog);
    ssh_set_log_level(SSH_LOG_WARN);
  });
}

LogCapture::LogCapture() { tCapture = &messages_; }

LogCapture::~LogCapture() { tCapture = nullptr; }

}  // namespace ssh
