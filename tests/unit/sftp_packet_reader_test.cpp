#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sftp/packet_reader.h"

namespace {

using Bytes = std::vector<std::byte>;

// Serves a byte stream in reads of at most Chunk bytes and notes where in memory each read lands.
class ChunkedStream final : public sftp::Transport {
 public:
  ChunkedStream(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

  Result<std::size_t> read(std::span<std::byte> buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - at_});
    if (n == 0) return 0;
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    const auto* from = reinterpret_cast<const char*>(buf.data());
    lowest_ = lowest_ == nullptr ? from : std::min(lowest_, from);
    highest_ = std::max(highest_, from + n);
    return n;
  }
  Result<void> write(std::span<const std::byte>) override { return {}; }
  void sendEof() override {}

  // From the lowest to the highest byte any read wrote.
  [[nodiscard]] std::size_t reach() const { return static_cast<std::size_t>(highest_ - lowest_); }

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  const char* lowest_ = nullptr;
  const char* highest_ = nullptr;
};

// count packets of the given body length, each body its index's low byte repeated.
Bytes packets(std::size_t count, std::size_t body) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((body >> shift) & 0xff));
    out.insert(out.end(), body, static_cast<std::byte>(i & 0xff));
  }
  return out;
}

TEST(SftpPacketReader, ALargeReadSizeKeepsTheReadsInTheBuffersFirstPages) {
  // DATA-sized packets cut across reads, so that part of one is always left over between reads.
  struct Case {
    std::size_t Body;
    std::size_t Chunk;
  };
  const Case cases[] = {{32781, 65536}, {32781, 1000}, {32781, 70001}, {262144, 65536}, {5, 3}};
  constexpr std::size_t kReadSize = 2 * 8 * 1024 * 1024 + 32768;  // a long link's 8 MiB in flight
  for (const auto& c : cases) {
    const std::size_t count = std::max<std::size_t>(64 * 1024 * 1024 / (c.Body + 4), 1) / 4;
    ChunkedStream stream(packets(count, c.Body), c.Chunk);
    sftp::PacketReader reader(stream);
    reader.setReadSize(kReadSize);
    for (std::size_t i = 0; i < count; ++i) {
      auto p = reader.next();
      ASSERT_TRUE(p.has_value()) << c.Body << "/" << c.Chunk << " packet " << i << ": " << p.error().Text;
      ASSERT_EQ(p->size(), c.Body);
      ASSERT_TRUE(std::all_of(p->begin(), p->end(), [&](std::byte b) { return b == std::byte(i & 0xff); }))
          << c.Body << "/" << c.Chunk << " packet " << i;
    }
    EXPECT_FALSE(reader.next().has_value());
    // Reads land within the first MiB, one read and one packet's length.
    EXPECT_LE(stream.reach(), sftp::PacketReader::kFrontAfter + c.Chunk + c.Body + 4) << c.Body << "/" << c.Chunk;
  }
}

}  // namespace
