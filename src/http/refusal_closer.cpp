#include "http/refusal_closer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace http {
namespace {

// What reading away the socket's bytes without waiting found.
struct Drained {
  bool Data = false;   // the client sent something
  bool Ended = false;  // the client ended its side, or the socket failed: it may be closed
};

Drained drain(int fd) {
  Drained d;
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      d.Data = true;
      continue;
    }
    d.Ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    return d;
  }
}

// Sends the reply (it fits an empty socket buffer) and ends our side.
void answer(int fd, const std::string& reply) {
  (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

RefusalCloser::RefusalCloser(std::size_t capacity, Clock::duration linger)
    : capacity_(capacity), linger_(linger), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RefusalCloser::~RefusalCloser() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
  if (thread_.joinable()) thread_.join();
  for (const Waiting& w : waiting_) ::close(w.Fd);
  if (wake_ >= 0) ::close(wake_);
}

void RefusalCloser::add(int fd, std::string reply) {
  {
    const std::lock_guard lock(mutex_);
    if (!ending_ && wake_ >= 0 && waiting_.size() < capacity_) {
      waiting_.push_back({fd, Clock::now() + linger_, std::move(reply)});
      if (!running_) {
        if (thread_.joinable()) thread_.join();  // it has ended, and takes the lock no more
        running_ = true;
        thread_ = std::thread([this] { run(); });
      }
      fd = -1;
    }
  }
  if (fd >= 0) {
    drain(fd);
    answer(fd, reply);
    ::close(fd);
    return;
  }
  (void)::eventfd_write(wake_, 1);
}

void RefusalCloser::run() {
  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point next = Clock::now() + std::chrono::seconds(60);
    {
      const std::lock_guard lock(mutex_);
      if (ending_) return;
      // A socket is answered once its request came (or its time is up), then closed once the
      // client has ended its side (or the time is up again); the rest are watched.
      const auto now = Clock::now();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < waiting_.size(); ++i) {
        Waiting& w = waiting_[i];
        const Drained d = drain(w.Fd);
        bool done = d.Ended || now >= w.Until;
        if (!w.Reply.empty() && (d.Data || done)) {
          answer(w.Fd, w.Reply);
          w.Reply.clear();
          w.Until = now + linger_;
          done = d.Ended;
        }
        if (done) {
          ::close(w.Fd);
        } else if (kept++ != i) {
          waiting_[kept - 1] = std::move(w);
        }
      }
      waiting_.resize(kept);
      // With nothing left to watch the thread ends; the next refusal starts another.
      if (waiting_.empty()) {
        running_ = false;
        return;
      }
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Waiting& w : waiting_) {
        fds.push_back(pollfd{w.Fd, POLLIN, 0});
        next = std::min(next, w.Until);
      }
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
    eventfd_t ignored = 0;
    (void)::eventfd_read(wake_, &ignored);
  }
}

}  // namespace http
