// The streams of one read log as part of the request that started it: each stream's thread has
// the starter's log context while it asks for sessions and reads.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "remote/stream_reader.h"

namespace {

TEST(StreamedReadLog, EachStreamCarriesTheRequestsContext) {
  const remote::StreamedRead read{.Path = "/f", .Version = {}, .Length = 3 * 1024, .Streams = 3, .PieceBytes = 1024};
  std::mutex mutex;
  std::vector<std::string> seen;
  const remote::NextSession none = [&]() -> remote::SftpSession* {
    const std::lock_guard lock(mutex);
    seen.push_back(LogContext::current().RequestId);
    return nullptr;  // no session: the stream ends, and with the last one the read
  };
  remote::StreamedTransfer done;
  {
    const LogScope scope({.RequestId = "req-1"});
    done = remote::readInStreams(read, none, [](std::span<const std::byte>) -> Result<void> { return {}; });
  }
  EXPECT_TRUE(done.Err.has_value());
  ASSERT_EQ(seen.size(), 3u);
  for (const std::string& id : seen) EXPECT_EQ(id, "req-1");
}

}  // namespace
