#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "ssh/address.h"
#include "ssh/setup_deadline.h"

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

// Connects TCP to a host and port (IPv4 and IPv6, names resolved by the system) within the
// set-up deadline, and returns a blocking socket with TCP_NODELAY set. Without a deadline the
// system's own connect limit still applies; a deadline already passed fails at once as timed out.
// Error texts follow "dial tcp <address>: connect: connection refused",
// "dial tcp <address>: i/o timeout", "dial tcp: lookup <host>: no such host". A time-out has
// ErrorKind::TimedOut.
Result<Socket> dialTcp(const HostPort& to, const SetupDeadline& deadline);

}  // namespace ssh
