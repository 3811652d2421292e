#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/operations.h"
#include "remote/remote_file.h"
#include "remote/session_pool.h"

namespace remote {

// A range this long, over a link with this round trip, is read over several sessions at once:
// one TCP connection carries at most its sender's buffer per round trip, so a long link holds a
// single stream back, while on a LAN one is as fast as the server.
bool readsInStreams(const PoolSettings& settings, std::uint64_t length, std::chrono::steady_clock::duration roundTrip);

// Copies length bytes of file (the server's path, whose stat was version) from offset into
// output: over further sessions of pool as well, confined as the request's to keyFolder, when
// readsInStreams says so (streams join one at a time while they add to the speed); else as
// file.copyRange.
Transfer copyRangeOver(SessionPool& pool, std::string_view keyFolder, RemoteFile& file, const std::string& path,
                       const Entry& version, std::int64_t offset, std::int64_t length, const sftp::Output& output);

}  // namespace remote
