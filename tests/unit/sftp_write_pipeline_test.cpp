#include "sftp/write_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sftp/client.h"
#include "sftp/messages.h"
#include "sftp_fake_peer.h"

namespace {

using namespace std::chrono_literals;

using sftptest::Bytes;
using sftptest::FakePeer;
using sftptest::Request;

// Hands out data in pieces of a given size, or fails once it has handed out failAt bytes.
struct Source {
  Bytes Data;
  std::size_t Piece = 1000;
  std::size_t FailAt = SIZE_MAX;
  std::size_t Taken = 0;
  std::size_t Calls = 0;
  std::function<void()> OnCall = nullptr;

  sftp::Input input() {
    return [this](std::span<std::byte> into) -> Result<std::size_t> {
      ++Calls;
      if (OnCall) OnCall();
      if (Taken >= FailAt) return fail("client went away");
      const std::size_t n = std::min({into.size(), Piece, Data.size() - Taken, FailAt - Taken});
      if (n > 0) std::memcpy(into.data(), Data.data() + Taken, n);
      Taken += n;
      return n;
    };
  }
};

struct Write {
  std::uint64_t Offset;
  std::size_t Length;
  bool operator==(const Write&) const = default;
};

class SftpWritePipeline : public testing::Test {
 protected:
  std::unique_ptr<sftp::Client> open() {
    auto c = sftp::Client::start(peer_);
    EXPECT_TRUE(c.has_value());
    auto client = std::move(*c);
    handle_ = client->openFile("/up", sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT).value();
    return client;
  }
  std::vector<Write> writes() const {
    std::vector<Write> out;
    for (const Request& r : peer_.requests) {
      if (r.Type != sftp::SSH_FXP_WRITE) continue;
      sftp::Reader in(r.Payload);
      const sftp::WriteRequest w = sftp::parseWrite(in);
      out.push_back({w.Offset, w.Data.size()});
    }
    return out;
  }
  const Bytes& written() { return peer_.files["/up"].Content; }

  FakePeer peer_;
  std::string handle_;
};

TEST_F(SftpWritePipeline, WritesWholeChunksAtIncreasingOffsetsWhateverPiecesTheInputGives) {
  constexpr std::size_t kChunk = sftp::kDefaultWriteLength;
  struct Case {
    std::size_t Size;
    std::size_t Piece;
    std::uint64_t Offset;
  };
  const Case cases[] = {{0, 1000, 0},          {1, 1000, 0},          {kChunk - 1, 1000, 0}, {kChunk, kChunk, 0},
                        {kChunk + 1, 7, 0},    {5 * kChunk + 3, 4096, 0}, {70 * kChunk, 1 << 20, 0},
                        {2 * kChunk, 1000, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Size << " bytes in pieces of " << c.Piece << " from " << c.Offset);
    peer_ = FakePeer{};
    auto client = open();
    Source source{.Data = sftptest::pattern(c.Size), .Piece = c.Piece};
    const sftp::WriteResult r = client->writeFrom(handle_, c.Offset, source.input());
    EXPECT_FALSE(r.Err.has_value()) << (r.Err ? r.Err->Text : "");
    EXPECT_EQ(r.Count, c.Size);
    Bytes expected(c.Offset);
    expected.insert(expected.end(), source.Data.begin(), source.Data.end());
    EXPECT_TRUE(written() == (c.Size == 0 ? Bytes{} : expected));
    std::vector<Write> want;
    for (std::uint64_t at = 0; at < c.Size; at += kChunk) {
      want.push_back({c.Offset + at, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, c.Size - at))});
    }
    EXPECT_EQ(writes(), want);
    EXPECT_TRUE(client->idle());
  }
}

TEST_F(SftpWritePipeline, TheChunkFollowsTheServersLimits) {
  struct Case {
    const char* Name;
    bool Offered;
    sftp::LimitsReply Limits;
    std::size_t Chunk;
  };
  const Case cases[] = {
      {"no limits", false, {}, sftp::kDefaultWriteLength},
      {"OpenSSH", true, {.Id = 0, .MaxPacket = 262144, .MaxRead = 261120, .MaxWrite = 261120, .MaxHandles = 1}, 261120},
      {"more than we send", true, {.Id = 0, .MaxPacket = 0, .MaxRead = 0, .MaxWrite = 1 << 22, .MaxHandles = 0},
       sftp::kMaxWriteLength},
      {"none stated", true, {.Id = 0, .MaxPacket = 0, .MaxRead = 0, .MaxWrite = 0, .MaxHandles = 0},
       sftp::kMaxWriteLength},
      // The whole WRITE must fit the packet limit: 29 bytes of fields with a 3-byte handle.
      {"packet smaller than the write length", true,
       {.Id = 0, .MaxPacket = 10000, .MaxRead = 0, .MaxWrite = 100000, .MaxHandles = 0}, 10000 - 29},
      {"small write length", true, {.Id = 0, .MaxPacket = 0, .MaxRead = 0, .MaxWrite = 4096, .MaxHandles = 0}, 4096},
  };
  for (const auto& c : cases) {
    peer_ = FakePeer{};
    if (c.Offered) peer_.extensions = {{std::string(sftp::kLimits), "1"}};
    peer_.limitsReply = c.Limits;
    auto client = open();
    Source source{.Data = sftptest::pattern(3 * sftp::kMaxWriteLength), .Piece = 1 << 20};
    const sftp::WriteResult r = client->writeFrom(handle_, 0, source.input());
    EXPECT_EQ(r.Count, source.Data.size()) << c.Name;
    EXPECT_TRUE(written() == source.Data) << c.Name;
    const std::vector<Write> sent = writes();
    ASSERT_FALSE(sent.empty()) << c.Name;
    EXPECT_EQ(sent.front().Length, c.Chunk) << c.Name;
    EXPECT_EQ(peer_.count(sftp::SSH_FXP_EXTENDED), c.Offered ? 1u : 0u) << c.Name;
  }
}

TEST_F(SftpWritePipeline, KeepsTheWindowFullAndReadsTheInputWhileWritesAreOut) {
  struct Case {
    const char* Name;
    std::size_t Chunk;
    std::size_t MaxOutstanding;
    std::size_t MaxInFlight;
    std::size_t Outstanding;  // the most WRITEs the server sees outstanding
  };
  const Case cases[] = {
      {"by count", 1000, 64, sftp::kMaxWriteBytesInFlight, 64},
      {"by bytes", 1000, 64, 5500, 5},
      {"one at a time", 1000, 1, 5500, 1},
  };
  for (const auto& c : cases) {
    peer_ = FakePeer{};
    auto client = open();
    Source source{.Data = sftptest::pattern(200 * c.Chunk + 17), .Piece = 333};
    std::size_t callsWithWritesOut = 0;
    source.OnCall = [&] { callsWithWritesOut += peer_.writesOutstanding > 0 ? 1 : 0; };
    sftp::Requester& requester = *client;
    const sftp::WriteResult r = sftp::WritePipeline::run(requester,
                                                         {.Handle = handle_,
                                                          .Offset = 0,
                                                          .Chunk = c.Chunk,
                                                          .MaxOutstanding = c.MaxOutstanding,
                                                          .MaxInFlight = c.MaxInFlight},
                                                         source.input());
    EXPECT_EQ(r.Count, source.Data.size()) << c.Name;
    EXPECT_TRUE(written() == source.Data) << c.Name;
    EXPECT_EQ(peer_.maxWritesOutstanding, c.Outstanding) << c.Name;
    EXPECT_LE(peer_.maxWriteBytesOutstanding, c.MaxInFlight) << c.Name;
    // With more than one allowed out, the input is read while WRITEs wait for their answers.
    if (c.Outstanding > 1) {
      EXPECT_GT(callsWithWritesOut, source.Calls / 2) << c.Name;
    } else {
      EXPECT_EQ(callsWithWritesOut, 0u) << c.Name;
    }
  }
}

TEST_F(SftpWritePipeline, ALongRoundTripKeepsMoreInFlight) {
  for (const bool longLink : {false, true}) {
    peer_ = FakePeer{};
    // Answers that take a while: the OPEN's round trip is what the client goes by.
    if (longLink) {
      peer_.intercept = [](FakePeer&, const Request& r) {
        if (r.Type == sftp::SSH_FXP_OPEN) std::this_thread::sleep_for(sftp::kLongRoundTrip + 2ms);
        return false;
      };
    }
    auto client = open();
    Source source{.Data = sftptest::pattern(sftp::kLongLinkWriteBytesInFlight + 5 * sftp::kDefaultWriteLength),
                  .Piece = 1 << 20};
    const sftp::WriteResult r = client->writeFrom(handle_, 0, source.input());
    EXPECT_EQ(r.Count, source.Data.size());
    EXPECT_EQ(peer_.maxWritesOutstanding,
              longLink ? sftp::kLongLinkWriteBytesInFlight / sftp::kDefaultWriteLength : sftp::kWritesOutstanding)
        << longLink;
  }
}

TEST_F(SftpWritePipeline, ARefusedWriteEndsItWithTheConfirmedBytesAndTheStreamInStep) {
  constexpr std::size_t kChunk = sftp::kDefaultWriteLength;
  for (const bool reversed : {false, true}) {
    peer_ = FakePeer{};
    // The WRITE at 3 chunks reaches past the limit; the ones after it would succeed on their own
    // in the reversed order, yet they follow a gap.
    peer_.refuseWriteAfter = 3 * kChunk + 100;
    peer_.reverseReplies = reversed;
    peer_.intercept = [](FakePeer& p, const Request& r) {
      if (r.Type != sftp::SSH_FXP_WRITE) return false;
      sftp::Reader in(r.Payload);
      if (sftp::parseWrite(in).Offset < 4 * kChunk) return false;
      p.status(r, sftp::SSH_FX_OK);
      return true;
    };
    auto client = open();
    Source source{.Data = sftptest::pattern(200 * kChunk), .Piece = 1 << 20};
    const sftp::WriteResult r = client->writeFrom(handle_, 0, source.input());
    ASSERT_TRUE(r.Err.has_value()) << reversed;
    EXPECT_EQ(r.Err->Text, R"(sftp: "disk full" (SSH_FX_FAILURE))");
    EXPECT_EQ(r.Err->Code, sftp::SSH_FX_FAILURE);
    EXPECT_EQ(r.Count, 3 * kChunk) << reversed;
    // Nothing new goes out once the refusal is seen: the first window and one more at most.
    EXPECT_LE(writes().size(), sftp::kWritesOutstanding + 4) << reversed;
    EXPECT_LT(source.Taken, source.Data.size());
    EXPECT_TRUE(client->idle()) << reversed;
    EXPECT_EQ(client->realPath(".").value_or("failed"), "/home/tester");
  }
}

TEST_F(SftpWritePipeline, AWrongReplyToAWriteIsAFailure) {
  peer_.intercept = [](FakePeer& p, const Request& r) {
    if (r.Type != sftp::SSH_FXP_WRITE) return false;
    p.send(sftp::encodeIdString(sftp::SSH_FXP_HANDLE, r.Id, "h"), &r);
    return true;
  };
  auto client = open();
  auto r = client->write(handle_, 0, sftptest::pattern(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text, "sftp: unimplemented packet type: got SSH_FXP_HANDLE");
  EXPECT_TRUE(client->idle());
}

TEST_F(SftpWritePipeline, AFailingInputSendsNothingOfItsLastPieceAndCountsWhatWentBefore) {
  constexpr std::size_t kChunk = sftp::kDefaultWriteLength;
  auto client = open();
  Source source{.Data = sftptest::pattern(100 * kChunk), .Piece = 10000, .FailAt = 5 * kChunk + 123};
  const sftp::WriteResult r = client->writeFrom(handle_, 0, source.input());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text, "client went away");
  EXPECT_EQ(r.Count, 5 * kChunk);
  EXPECT_EQ(writes().size(), 5u);
  EXPECT_TRUE(written() == sftptest::pattern(5 * kChunk));
  EXPECT_TRUE(client->idle());
}

TEST_F(SftpWritePipeline, ALostConnectionOrFailedSendKeepsTheCountExact) {
  constexpr std::size_t kChunk = sftp::kDefaultWriteLength;
  struct Case {
    const char* Name;
    std::function<void(FakePeer&)> Arrange;
    const char* Text;
    std::uint64_t Count;
  };
  const Case cases[] = {
      {"connection drops at the 7th WRITE's answer",
       [](FakePeer& p) {
         p.intercept = [](FakePeer& peer, const Request& r) {
           if (r.Type != sftp::SSH_FXP_WRITE) return false;
           sftp::Reader in(r.Payload);
           if (sftp::parseWrite(in).Offset != 6 * kChunk) return false;
           peer.hangUp("connection reset");
           return true;
         };
       },
       "connection lost", 6 * kChunk},
      // INIT, OPEN and three WRITEs go out.
      {"the 4th WRITE cannot be sent", [](FakePeer& p) { p.failWritesFrom = 5; },
       "failed to send packet: channel closed", 3 * kChunk},
  };
  for (const auto& c : cases) {
    peer_ = FakePeer{};
    c.Arrange(peer_);
    auto client = open();
    Source source{.Data = sftptest::pattern(100 * kChunk), .Piece = 1 << 20};
    const sftp::WriteResult r = client->writeFrom(handle_, 0, source.input());
    ASSERT_TRUE(r.Err.has_value()) << c.Name;
    EXPECT_EQ(r.Err->Text, c.Text) << c.Name;
    EXPECT_EQ(r.Count, c.Count) << c.Name;
  }
}

TEST_F(SftpWritePipeline, WriteOfASpanWritesAllOfIt) {
  peer_.extensions = {{std::string(sftp::kLimits), "1"}};
  auto client = open();
  // Nothing to write sends nothing (and reads no byte of an empty span).
  ASSERT_TRUE(client->write(handle_, 0, {}).has_value());
  EXPECT_EQ(peer_.count(sftp::SSH_FXP_WRITE), 0u);
  const Bytes data = sftptest::pattern(1000000);
  ASSERT_TRUE(client->write(handle_, 0, data).has_value());
  EXPECT_TRUE(written() == data);
  peer_.refuseWriteAfter = 10;
  auto refused = client->write(handle_, 0, data);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code, sftp::SSH_FX_FAILURE);
}

}  // namespace
