#include "ssh/version_line.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace ssh {

namespace {

constexpr std::string_view kPrefix = "SSH-";
constexpr std::string_view kStep = "the version exchange";

std::unexpected<Error> overflow() { return fail("ssh: overflow reading version string"); }

std::unexpected<Error> readError(int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return fail("read: " + why, ErrorKind::ConnectionLost);
}

enum class Wait { Ready, Closed, TimedOut, Failed };

// Waits until more than `have` bytes are readable or the peer has closed. SO_RCVLOWAT makes
// poll look past the bytes already peeked at, so waiting does not spin on them.
Wait waitForMore(int fd, std::size_t have, int timeoutMs) {
  const int lowat = static_cast<int>(have) + 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  if (rc < 0) return Wait::Failed;
  if (rc == 0) return Wait::TimedOut;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? Wait::Closed : Wait::Ready;
}

}  // namespace

Result<void> skipToVersionLine(int fd, std::chrono::milliseconds firstByteWait, const SetupDeadline& deadline) {
  // poll's longest wait; without a deadline a wait for the rest of a line has no limit.
  constexpr std::chrono::milliseconds kForever{INT_MAX};
  const auto waitMs = [&](std::chrono::milliseconds cap) {
    return !deadline.at() && cap == kForever ? -1 : static_cast<int>(deadline.left(cap).count());
  };
  // One line, its line feed and one byte more are all we need to see at a time.
  std::array<char, kMaxVersionLineBytes + 2> buf{};
  int lines = 0;
  bool heardAnything = false;
  bool closed = false;   // the peer has ended its side; what is buffered is all there is
  std::size_t seen = 0;  // bytes of the current line seen at the last look

  for (;;) {
    if (!heardAnything) {
      const Wait w = waitForMore(fd, 0, waitMs(firstByteWait));
      if (w == Wait::TimedOut && deadline.passed()) return fail(deadline.silence(kStep));
      if (w == Wait::TimedOut) return {};  // the server waits for us; libssh takes over
      if (w == Wait::Failed) return readError(errno);
      heardAnything = true;
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(errno);
    }
    if (n == 0) return fail("EOF", ErrorKind::Eof);

    const std::string_view data(buf.data(), static_cast<std::size_t>(n));
    const std::size_t lf = data.find('\n');
    const bool maybeVersion = data.substr(0, std::min(data.size(), kPrefix.size())) ==
                              kPrefix.substr(0, std::min(data.size(), kPrefix.size()));
    if (lf != std::string_view::npos) {
      if (lf > kMaxVersionLineBytes) return overflow();
      if (maybeVersion && lf >= kPrefix.size()) return {};  // the identification line, complete
      // A line before the identification line: drop it.
      std::size_t left = lf + 1;
      while (left > 0) {
        const ssize_t r = ::recv(fd, buf.data(), left, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0 ? fail("EOF", ErrorKind::Eof) : readError(errno);
        left -= static_cast<std::size_t>(r);
      }
      if (++lines >= kMaxVersionLines) return overflow();
      seen = 0;
      continue;
    }
    if (data.size() > kMaxVersionLineBytes) return overflow();
    // The peer closed in the middle of a line.
    if (closed && data.size() == seen) return fail("EOF", ErrorKind::Eof);
    seen = data.size();
    const Wait w = waitForMore(fd, data.size(), waitMs(kForever));
    if (w == Wait::Failed) return readError(errno);
    if (w == Wait::TimedOut) return fail(deadline.silence(kStep));
    closed = w == Wait::Closed;
  }
}

}  // namespace ssh
