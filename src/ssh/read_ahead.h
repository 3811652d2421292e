#pragma once

// Larger socket reads for the SSH connections.
//
// libssh reads its socket 4 KiB at a time, each read after a poll: two system calls per 4 KiB of
// a download. For a descriptor adopted here, the first small read takes up to kReadAhead bytes
// from the kernel and later reads are served from that buffer; poll reports such a descriptor
// readable at once while bytes are buffered, without asking the kernel. This works by giving the
// process its own recv, poll and close (libssh calls them through the dynamic linker, and so do
// we); for every descriptor that was not adopted they pass straight through to the C library.
//
// A descriptor is adopted by the thread that is about to hand it to libssh and is dropped when it
// is closed, whoever closes it (libssh closes its socket itself on a fatal error). Its buffer is
// used by one thread at a time, as the SSH session that owns the descriptor is.
namespace ssh::read_ahead {

inline constexpr unsigned long kReadAhead = 64 * 1024;

// Starts buffering reads on fd, dropping anything an earlier holder of the number left behind.
// Descriptors from 65536 on are left alone.
void adopt(int fd);

// Bytes read from the kernel for fd and not yet handed out (0 for a descriptor not adopted).
unsigned long buffered(int fd);

}  // namespace ssh::read_ahead
