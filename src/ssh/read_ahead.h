#pragma once

// Larger socket reads for the SSH connections.
//
// libssh reads its socket 4 KiB at a time, each read after a poll: two system calls per 4 KiB of
// a download. For a descriptor adopted here, the first small read takes up to kReadAhead bytes
// from the kernel and later reads are served from that buffer; poll reports such a descriptor
// readable at once while bytes are buffered, without asking the kernel. libssh is linked
// statically with its calls of recv, poll and close renamed to vt_libssh_recv, vt_libssh_poll and
// vt_libssh_close (see CMakeLists.txt), defined here; nothing else in the process sees them. For a
// descriptor that was not adopted they pass straight through to the C library.
//
// A descriptor is adopted by the thread that is about to hand it to libssh, and libssh closes it
// (when the session is freed, or on a fatal error), which drops its buffer. Its buffer is used by
// one thread at a time, as the SSH session that owns the descriptor is.
#include <poll.h>
#include <sys/types.h>

#include <cstddef>

// The calls libssh makes in place of the C library's recv, poll and close.
extern "C" {
ssize_t vt_libssh_recv(int fd, void* buf, std::size_t len, int flags);
int vt_libssh_poll(pollfd* fds, nfds_t n, int timeoutMs);
int vt_libssh_close(int fd);
}

namespace ssh::read_ahead {

inline constexpr unsigned long kReadAhead = 64 * 1024;

// Starts buffering reads on fd, dropping anything an earlier holder of the number left behind.
// Descriptors from 65536 on are left alone.
void adopt(int fd);

// Bytes read from the kernel for fd and not yet handed out (0 for a descriptor not adopted).
unsigned long buffered(int fd);

}  // namespace ssh::read_ahead
