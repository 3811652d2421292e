#include "frame/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/quote.h"

namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);

std::string keys(std::size_t n) { return std::to_string(n) + (n == 1 ? " key" : " keys"); }

// The whole file, or the error's text.
Result<std::string> readAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

KeyFile::KeyFile(std::string path, std::optional<std::string> defaultKey, const Clock& time, Log log,
                 RightSet defaultRights)
    : path_(std::move(path)),
      defaultKey_(std::move(defaultKey)),
      defaultRights_(defaultRights),
      time_(time),
      log_(std::move(log)) {
  table_ = std::make_shared<const KeyTable>(KeyTable::read("", defaultKey_, defaultRights_).Table);
  looked_ = time_.Steady();
  if (!path_.empty()) read(true, "start");
}

std::shared_ptr<const KeyTable> KeyFile::current() {
  std::unique_lock lock(mutex_);
  if (!path_.empty()) {
    const auto now = time_.Steady();
    if (now - looked_ >= kLookEvery) {
      looked_ = now;
      if (stamp() != read_) read(false, "a change of the file");
    }
  }
  return table_;
}

void KeyFile::reload(std::string_view why) {
  std::unique_lock lock(mutex_);
  if (path_.empty()) {
    log_("KEYS_FILE is not set: " + std::string(why) + " has no keys to read");
    return;
  }
  read(false, why);
}

// Called with mutex_ held.
void KeyFile::read(bool atStart, std::string_view why) {
  const std::string name = "KEYS_FILE " + quoted(path_);
  read_ = stamp();
  const auto text = readAll(path_);
  if (!text) {
    log_("Warning: " + name + " cannot be read (" + text.error().Text + "); " +
         (atStart ? "serving API_KEY alone" : "keeping the " + keys(table_->size()) + " in force"));
    return;
  }
  auto reading = KeyTable::read(*text, defaultKey_, defaultRights_);
  for (const auto& warning : reading.Warnings) log_("Warning: " + name + " " + warning);
  if (!atStart && !reading.Warnings.empty()) {
    log_("Warning: " + name + " not reloaded on " + std::string(why) + ": " +
         std::to_string(reading.Warnings.size()) + (reading.Warnings.size() == 1 ? " entry" : " entries") +
         " refused; keeping the " + keys(table_->size()) + " in force");
    return;
  }
  table_ = std::make_shared<const KeyTable>(std::move(reading.Table));
  log_(name + (atStart ? " read: " : " reloaded on " + std::string(why) + ": ") + keys(table_->size()) + " in force");
}
