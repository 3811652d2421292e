#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ssh {

// Owns one socket descriptor; closes it unless it was released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor (or hands it to a library that does).
  int release();

 private:
  int fd_ = -1;
};

// Connects TCP to address ("host:port", "[v6]:port"; IPv4 and IPv6, names resolved by the
// system) and returns a blocking socket with TCP_NODELAY set.
// timeoutSec bounds resolution and connect together: 0 sets no limit of ours (the system's own
// connect limit still applies); a negative value fails at once as timed out.
// Error texts follow "dial tcp <address>: connect: connection refused",
// "dial tcp <address>: i/o timeout", "dial tcp: lookup <host>: no such host",
// "dial tcp: address <address>: too many colons in address". A time-out has ErrorKind::TimedOut.
Result<Socket> dialTcp(std::string_view address, std::int64_t timeoutSec);

}  // namespace ssh
