#pragma once

#include "base/file_stamp.h"

#include <boost/asio/ssl/context.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace http {

// The certificate pair the listener hands to each new TLS connection: read at start, again on
// SIGHUP, and again when either file's modification time, size or inode changes (looked at no
// more than once every lookEvery, by the first connection after it is up). A connection keeps the
// pair it began with; a new pair that does not load leaves the one in force and says so.
class TlsCertificates {
 public:
  using Log = std::function<void(const std::string& line)>;
  using Clock = std::chrono::steady_clock;

  // Reads the pair: an error when it does not load. What is worth a warning at start (a key file
  // that others may read) goes to warnings; everything later to log.
  static Result<std::unique_ptr<TlsCertificates>> open(std::string certFile, std::string keyFile, Log log,
                                                        std::vector<std::string>& warnings,
                                                        Clock::duration lookEvery = std::chrono::minutes(1));

  // The pair in force, after looking at the files if the time is up.
  [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> current();

  // Reads the files again; why is what asked ("SIGHUP").
  void reload(std::string_view why);

 private:
  struct Stamps {
    FileStamp Cert;
    FileStamp Key;
    bool operator==(const Stamps&) const = default;
  };

  TlsCertificates(std::string certFile, std::string keyFile, Log log, Clock::duration lookEvery);
  [[nodiscard]] Stamps stamps() const;
  // Under the lock: reads the pair; what it finds worth saying goes to say.
  Result<void> read(const Log& say);
  // Under the lock: reads the pair and logs the outcome, the pair in force kept on failure.
  void readAgain(std::string_view why);

  const std::string certFile_;
  const std::string keyFile_;
  const Log log_;
  const Clock::duration lookEvery_;
  std::mutex mutex_;  // guards everything below
  std::shared_ptr<boost::asio::ssl::context> context_;
  Stamps read_;  // the version last read, good or not, so that a bad one is reported once
  Clock::time_point looked_;
};

// The warning for a key file that the group or others may read (mode & 077); none when only its
// owner may, or when it cannot be looked at (reading it says why).
std::optional<std::string> keyFileExposure(const std::string& keyFile);

}  // namespace http
