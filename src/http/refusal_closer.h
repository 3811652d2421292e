#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {

// Answers and closes refused connections gently. The reply waits for the client's request (or a
// short while): nginx, handed a reply before it has sent its request, may mix that reply into the
// next upstream's when it passes the request on. Then our side is shut, and the socket is kept,
// reading away what comes, until the client ends its side or a short while has passed: closing
// with unread bytes would reset the connection before the client read the reply. At most
// `capacity` wait at once; past that the reply is sent and the socket closed at once, so a flood
// of refusals cannot pile up descriptors.
class RefusalCloser {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalCloser(std::size_t capacity = 256, Clock::duration linger = std::chrono::seconds(2));
  RefusalCloser(const RefusalCloser&) = delete;
  RefusalCloser& operator=(const RefusalCloser&) = delete;
  // Closes what still waits.
  ~RefusalCloser();

  // Takes over the socket descriptor fd, to be answered with reply.
  void add(int fd, std::string reply);

 private:
  struct Waiting {
    int Fd;
    Clock::time_point Until;
    std::string Reply;  // empty once sent
  };
  void run();

  const std::size_t capacity_;
  const Clock::duration linger_;
  std::mutex mutex_;
  std::vector<Waiting> waiting_;
  int wake_ = -1;  // an eventfd that interrupts the poll when a socket is added or the closer ends
  bool ending_ = false;
  bool running_ = false;  // thread_ watches sockets; it ends when none is left
  std::thread thread_;
};

}  // namespace http
