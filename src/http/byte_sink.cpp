#include "http/byte_sink.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace http {

namespace {

// How often a writer that waits for room looks whether the client took bytes: Linux wakes a
// writer only once half the queued bytes have left, which a slow client may take minutes for.
constexpr int kProgressCheckMs = 250;

// The bytes in the socket's send queue that the client has not acknowledged yet.
int unsentBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

}  // namespace

Result<void> SocketSink::write(std::span<const std::string_view> pieces) {
  const bool limited = entry_ != nullptr && sendLimit_.count() > 0;
  const int fd = socket_.native_handle();
  // The limit restarts whenever the client takes bytes: it bounds a stall, not a slow reader.
  const auto progress = [&] {
    if (limited) entry_->arm(ConnectionTable::Clock::now() + sendLimit_, SHUT_RDWR);
  };
  progress();
  int queued = unsentBytes(fd);
  int error = 0;
  // One system call takes as many of the pieces as the socket has room for.
  constexpr std::size_t kGather = 8;
  std::array<iovec, kGather> buffers;
  std::size_t first = 0;      // the first piece not wholly taken
  std::size_t firstDone = 0;  // bytes of it already taken
  for (;;) {
    while (first < pieces.size() && firstDone == pieces[first].size()) {
      ++first;
      firstDone = 0;
    }
    if (first == pieces.size()) break;
    std::size_t count = 0;
    for (std::size_t i = first; i < pieces.size() && count < kGather; ++i) {
      const std::string_view p = i == first ? pieces[i].substr(firstDone) : pieces[i];
      if (!p.empty()) buffers[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    msghdr msg{};
    msg.msg_iov = buffers.data();
    msg.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno;
        break;
      }
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&p, 1, kProgressCheckMs);
      const int now = unsentBytes(fd);
      if (now < queued) progress();
      queued = now;
      continue;
    }
    progress();
    queued = unsentBytes(fd);
    auto n = static_cast<std::size_t>(sent);
    while (n > 0) {
      const std::size_t take = std::min(n, pieces[first].size() - firstDone);
      firstDone += take;
      n -= take;
      if (firstDone == pieces[first].size()) {
        ++first;
        firstDone = 0;
      }
    }
  }
  if (limited) entry_->disarm();
  if (error != 0) return fail(std::string("http: ") + std::strerror(error), ErrorKind::ConnectionLost);
  return {};
}

}  // namespace http
