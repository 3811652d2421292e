#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "base/time_text.h"

void logLine(std::string_view text) {
  std::string line = logStamp(std::time(nullptr));
  line += ' ';
  line += text;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;  // nowhere else to report a failing log
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}
