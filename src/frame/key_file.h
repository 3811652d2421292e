#pragma once

#include "base/file_stamp.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/key_table.h"

// The keys in force: API_KEY's "default" and the entries of KEYS_FILE, read at start, again on
// SIGHUP, and again when the file's modification time, size or inode changes (looked at no more
// than once a second, by the first request after the second is up). A request keeps the table it
// started with for as long as it runs, so a reload changes nothing for requests in flight.
class KeyFile {
 public:
  using Log = std::function<void(const std::string& line)>;

  // path empty: API_KEY alone, and nothing is ever read. Reads the file once, logging each
  // refused entry; at start the good entries serve even when others are refused. API_KEY's
  // "default" holds defaultRights (API_KEY_RIGHTS).
  KeyFile(std::string path, std::optional<std::string> defaultKey, const Clock& time, Log log,
          RightSet defaultRights = kDefaultRights);

  // The table in force, after looking at the file if a second has passed since the last look.
  [[nodiscard]] std::shared_ptr<const KeyTable> current();

  // Reads the file again. A file that cannot be read, or that has a refused entry, leaves the
  // keys in force as they are and says so in the log; why is what asked ("SIGHUP").
  void reload(std::string_view why);

 private:
  FileStamp stamp() const { return stampOf(path_); }
  void read(bool atStart, std::string_view why);

  const std::string path_;
  const std::optional<std::string> defaultKey_;
  const RightSet defaultRights_;
  const Clock& time_;
  const Log log_;
  std::mutex mutex_;  // guards everything below
  std::shared_ptr<const KeyTable> table_;
  FileStamp read_;        // the version last read, good or not, so a bad one is reported once
  std::chrono::steady_clock::time_point looked_{};
};
