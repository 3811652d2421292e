#include "ssh/read_ahead.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ssh::read_ahead {
namespace {

struct Buffer {
  std::unique_ptr<char[]> Data{new char[kReadAhead]};
  std::size_t Begin = 0;
  std::size_t End = 0;
};

constexpr int kMaxFd = 65536;  // libssh keeps only the low 16 bits of a descriptor anyway

// Untouched pages of this table cost no memory.
std::array<std::atomic<Buffer*>, kMaxFd> table{};
// Descriptors adopted and not yet closed: while 0, recv, poll and close pass straight through.
std::atomic<int> adoptedCount{0};

Buffer* bufferOf(int fd) {
  if (adoptedCount.load(std::memory_order_relaxed) == 0 || fd < 0 || fd >= kMaxFd) return nullptr;
  return table[static_cast<std::size_t>(fd)].load(std::memory_order_acquire);
}

void drop(int fd) {
  Buffer* b = table[static_cast<std::size_t>(fd)].exchange(nullptr, std::memory_order_acq_rel);
  if (b == nullptr) return;
  adoptedCount.fetch_sub(1, std::memory_order_relaxed);
  delete b;
}

// The C library's own calls, reached under other names so that they do not come back here.
ssize_t systemRecv(int fd, void* buf, std::size_t len, int flags) { return ::recv(fd, buf, len, flags); }
int systemPoll(pollfd* fds, nfds_t n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }
int systemClose(int fd) { return ::close(fd); }

}  // namespace

void adopt(int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  drop(fd);
  table[static_cast<std::size_t>(fd)].store(new Buffer, std::memory_order_release);
  adoptedCount.fetch_add(1, std::memory_order_relaxed);
}

unsigned long buffered(int fd) {
  const Buffer* b = bufferOf(fd);
  return b == nullptr ? 0 : b->End - b->Begin;
}

}  // namespace ssh::read_ahead

using ssh::read_ahead::Buffer;
using ssh::read_ahead::bufferOf;

extern "C" ssize_t vt_libssh_recv(int fd, void* buf, std::size_t len, int flags) {
  Buffer* b = bufferOf(fd);
  if (b == nullptr) return ssh::read_ahead::systemRecv(fd, buf, len, flags);
  if (b->Begin == b->End) {
    // Reads that are large already, and the unusual ones (peeking, out of band), go to the kernel.
    if (len >= ssh::read_ahead::kReadAhead || flags != 0) return ssh::read_ahead::systemRecv(fd, buf, len, flags);
    const ssize_t n = ssh::read_ahead::systemRecv(fd, b->Data.get(), ssh::read_ahead::kReadAhead, 0);
    if (n <= 0) return n;  // end of stream or an error, errno as the kernel set it
    b->Begin = 0;
    b->End = static_cast<std::size_t>(n);
  }
  const std::size_t k = std::min(len, b->End - b->Begin);
  std::memcpy(buf, b->Data.get() + b->Begin, k);
  if ((flags & MSG_PEEK) == 0) b->Begin += k;
  return static_cast<ssize_t>(k);
}

extern "C" int vt_libssh_poll(pollfd* fds, nfds_t n, int timeoutMs) {
  if (ssh::read_ahead::adoptedCount.load(std::memory_order_relaxed) != 0) {
    // Buffered bytes make a descriptor readable now; the kernel is not asked about the others.
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      const Buffer* b = bufferOf(fds[i].fd);
      const short wanted = static_cast<short>(fds[i].events & (POLLIN | POLLRDNORM));
      if (b != nullptr && b->Begin != b->End && wanted != 0) ++ready;
    }
    if (ready != 0) {
      for (nfds_t i = 0; i < n; ++i) {
        const Buffer* b = bufferOf(fds[i].fd);
        const bool has = b != nullptr && b->Begin != b->End;
        fds[i].revents = has ? static_cast<short>(fds[i].events & (POLLIN | POLLRDNORM)) : 0;
      }
      return ready;
    }
  }
  return ssh::read_ahead::systemPoll(fds, n, timeoutMs);
}

extern "C" int vt_libssh_close(int fd) {
  // Dropped before the number can be handed out again.
  if (bufferOf(fd) != nullptr) ssh::read_ahead::drop(fd);
  return ssh::read_ahead::systemClose(fd);
}
