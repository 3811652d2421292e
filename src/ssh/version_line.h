#pragma once

#include <chrono>

#include "base/error.h"
#include "ssh/setup_deadline.h"

namespace ssh {

// The server's identification line must come within this many lines...
inline constexpr int kMaxVersionLines = 1024;
// ...and no line before its line feed may be longer than this.
inline constexpr int kMaxVersionLineBytes = 254;

// Reads and drops the lines a server may send before its identification line ("SSH-..."), and
// leaves that line unread for libssh, which would accept any number of lines of up to 256 bytes.
// Fails with "EOF" when the server closes first, and with "ssh: overflow reading version string"
// when the identification line does not come within kMaxVersionLines lines or a line is longer
// than kMaxVersionLineBytes. A server that says nothing within firstByteWait may be waiting for
// the client to speak first: the check is then skipped and the exchange left to libssh.
// The deadline bounds every wait: past it the text is "ssh: no answer from the server during the
// version exchange after <n> s". fd is a blocking, connected socket; it is only read from.
Result<void> skipToVersionLine(int fd, std::chrono::milliseconds firstByteWait, const SetupDeadline& deadline);

}  // namespace ssh
