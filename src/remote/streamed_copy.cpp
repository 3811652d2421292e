#include "remote/streamed_copy.h"

#include <future>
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

// The streams' sessions beside the request's own. When the pool keeps sessions, the next one is
// asked for as soon as one is handed out, so that a login overlaps the newest stream's trial; one
// not wanted in the end goes back to the pool idle.
class StreamSessions {
 public:
  StreamSessions(SessionPool& pool, std::string_view keyFolder, std::size_t most)
      : pool_(pool), keyFolder_(keyFolder), most_(most) {}

  // The session asked for early, or else one asked for now. One asked for early may have been
  // refused for what held then (the cap): it is asked for again.
  Result<SessionLease> take() {
    if (!ahead_.valid()) return pool_.extra(keyFolder_);
    if (auto lease = ahead_.get()) return lease;
    return pool_.extra(keyFolder_);
  }

  SftpSession* next() {
    Result<SessionLease> lease = take();
    if (!lease) return nullptr;
    leases_.push_back(std::move(*lease));
    if (pool_.settings().Size > 0 && leases_.size() < most_) {
      ahead_ = std::async(std::launch::async, [this] { return pool_.extra(keyFolder_); });
    }
    return &*leases_.back();
  }

 private:
  SessionPool& pool_;
  std::string_view keyFolder_;
  const std::size_t most_;
  std::vector<SessionLease> leases_;
  std::future<Result<SessionLease>> ahead_;  // destroyed first: it waits for a dial under way
};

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
  StreamSessions sessions(pool, keyFolder, pool.settings().Streams - 1);
  const NextSession extra = [&sessions] { return sessions.next(); };
  return file.copyInStreams({.Path = path, .Version = versionOf(version), .Offset = static_cast<std::uint64_t>(offset),
                             .Length = static_cast<std::uint64_t>(length), .Streams = pool.settings().Streams,
                             .Growth = StreamGrowth::windowFor(roundTrip)},
                            extra, output);
}

}  // namespace remote
