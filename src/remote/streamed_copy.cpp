#include "remote/streamed_copy.h"

#include <optional>
#include <vector>

#include "remote/stream_growth.h"
#include "sftp/client.h"

namespace remote {

namespace {

sftp::Attributes versionOf(const Entry& e) {
  sftp::Attributes a;
  if (e.HasSize) {
    a.Flags |= sftp::SSH_FILEXFER_ATTR_SIZE;
    a.Size = static_cast<std::uint64_t>(e.Size);
  }
  if (e.HasMtime) {
    a.Flags |= sftp::SSH_FILEXFER_ATTR_ACMODTIME;
    a.Mtime = static_cast<std::uint32_t>(e.Mtime);
  }
  return a;
}

}  // namespace

bool readsInStreams(const PoolSettings& settings, std::uint64_t length, std::chrono::steady_clock::duration roundTrip) {
  return settings.Streams > 1 && length >= settings.StreamMinBytes && roundTrip >= sftp::kLongRoundTrip;
}

Transfer copyRangeOver(SessionPool& pool, std::string_view keyFolder, RemoteFile& file, const std::string& path,
                       const Entry& version, std::int64_t offset, std::int64_t length, const sftp::Output& output) {
  const auto roundTrip = file.roundTrip();
  if (!readsInStreams(pool.settings(), static_cast<std::uint64_t>(length), roundTrip)) {
    return file.copyRange(offset, length, output);
  }
  // The leases end after the read has returned, when no stream uses them any more.
  std::vector<SessionLease> leases;
  const NextSession extra = [&]() -> SftpSession* {
    auto lease = pool.extra(keyFolder);
    if (!lease) return nullptr;
    leases.push_back(std::move(*lease));
    return &*leases.back();
  };
  return file.copyInStreams({.Path = path, .Version = versionOf(version), .Offset = static_cast<std::uint64_t>(offset),
                             .Length = static_cast<std::uint64_t>(length), .Streams = pool.settings().Streams,
                             .Growth = StreamGrowth::windowFor(roundTrip)},
                            extra, output);
}

}  // namespace remote
