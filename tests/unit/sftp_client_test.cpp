#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
using sftptest::hex;
using sftptest::Request;

constexpr std::size_t kPiece = 32768;

std::unique_ptr<sftp::Client> startClient(FakePeer& peer) {
  auto c = sftp::Client::start(peer);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text);
  return c ? std::move(*c) : nullptr;
}

sftp::ReadRequest readOf(const Request& r) {
  sftp::Reader in(r.Payload);
  return sftp::parseRead(in);
}

// Replies to the READ at offset with reply(peer, request); other requests get the default answer.
std::function<bool(FakePeer&, const Request&)> atReadOffset(
    std::uint64_t offset, std::function<void(FakePeer&, const Request&)> reply) {
  return [offset, reply](FakePeer& peer, const Request& r) {
    if (r.Type != sftp::SSH_FXP_READ || readOf(r).Offset != offset) return false;
    reply(peer, r);
    return true;
  };
}

// Collects a copy's output.
struct Sink {
  Bytes Data;
  std::size_t Calls = 0;
  sftp::Output output() {
    return [this](std::span<const std::byte> b) -> Result<void> {
      ++Calls;
      Data.insert(Data.end(), b.begin(), b.end());
      return {};
    };
  }
};

Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(SftpClientStart, SendsInitVersion3AndAcceptsVersion3) {
  FakePeer peer;
  peer.versionReply = sftp::encodeVersion({.Version = 3, .Extensions = {{"limits@openssh.com", "1"}}});
  auto client = startClient(peer);
  ASSERT_TRUE(client);
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0].Type, sftp::SSH_FXP_INIT);
  EXPECT_EQ(peer.requests[0].Payload, hex("00 00 00 03"));  // version 3, no extension pairs
  ASSERT_EQ(client->serverExtensions().size(), 1u);
  EXPECT_EQ(client->serverExtensions()[0].Name, "limits@openssh.com");
}

TEST(SftpClientStart, FailuresAreWordedForTheSession) {
  struct Case {
    const char* Name;
    std::function<void(FakePeer&)> Setup;
    const char* Text;
  };
  // Sends raw bytes in place of VERSION, then ends the stream (cleanly unless error is set).
  auto raw = [](const char* bytes, std::string error = "") {
    return [=](FakePeer& peer) {
      peer.versionReply = Bytes{};
      peer.send(hex(bytes));
      peer.hangUp(error);
    };
  };
  const Case cases[] = {
      {"version 6",
       [](FakePeer& p) { p.versionReply = sftp::encodeVersion({.Version = 6, .Extensions = {}}); },
       "error receiving version packet from server: sftp: unexpected server version: want 3, got 6"},
      {"status first",
       [](FakePeer& p) {
         p.versionReply = sftp::encodeStatus({.Id = 0, .Code = 4, .Message = "", .Language = ""});
       },
       "error receiving version packet from server: sftp: unexpected packet: want SSH_FXP_VERSION, got "
       "SSH_FXP_STATUS"},
      {"unknown type", raw("00 00 00 05  63  00 00 00 03"),
       "error receiving version packet from server: sftp: unexpected packet: want SSH_FXP_VERSION, got "
       "unknown"},
      {"closed at once", raw(""),
       "error receiving version packet from server: server unexpectedly closed connection: unexpected EOF"},
      {"length cut", raw("00 00"),
       "error receiving version packet from server: error reading packet length: 2 of 4: unexpected EOF"},
      {"length cut by a break", raw("00", "connection reset"),
       "error receiving version packet from server: error reading packet length: 1 of 4: connection reset"},
      {"body cut", raw("00 00 00 09  02 00 00"),
       "error receiving version packet from server: error reading packet body: 3 of 9: (SSH_FXP_VERSION) "
       "unexpected EOF"},
      {"body cut by a break", raw("00 00 00 09  63", "connection reset"),
       "error receiving version packet from server: error reading packet body: 1 of 9: (unknown) connection "
       "reset"},
      {"body missing", raw("00 00 00 09"),
       "error receiving version packet from server: error reading packet body: 0 of 9: unexpected EOF"},
      {"too long", raw("00 04 00 01  02"), "error receiving version packet from server: packet too long"},
      // "Welcome\n" from a login shell: the first four bytes read as a length of about 1.4 GB.
      {"shell text", raw("57 65 6c 63 6f 6d 65 0a  00 00 00 05 02 00 00 00 03"),
       "error receiving version packet from server: packet too long: the server's login shell printed text "
       "before the SFTP server started (\"Welcome\\n\"); make it print nothing for non-interactive sessions"},
      {"zero length", raw("00 00 00 00"), "error receiving version packet from server: packet too short"},
      {"version cut", raw("00 00 00 03  02 00 00"),
       "error receiving version packet from server: packet too short"},
      {"init not sent", [](FakePeer& p) { p.failWritesFrom = 0; },
       "error sending init packet to server: channel closed"},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    c.Setup(peer);
    auto client = sftp::Client::start(peer);
    ASSERT_FALSE(client.has_value()) << c.Name;
    EXPECT_EQ(client.error().Text, c.Text) << c.Name;
  }
}

TEST(SftpClientStart, AcceptsAPacketOfExactlyTheLimitCutAcrossReads) {
  FakePeer peer;
  // 1 type + 4 version + (4 + 1) name + (4 + n) data = 262144
  peer.versionReply = sftp::encodeVersion({.Version = 3, .Extensions = {{"x", std::string(262130, 'a')}}});
  ASSERT_EQ(peer.versionReply->size(), 4 + sftp::kMaxPacketLength);
  peer.readChunk = 1000;
  auto client = startClient(peer);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->serverExtensions()[0].Data.size(), 262130u);
  EXPECT_EQ(client->realPath(".").value_or(""), "/home/tester");
}

TEST(SftpClient, IdsCountUpFromOne) {
  FakePeer peer;
  peer.files["/f"] = {sftptest::pattern(10), sftptest::regularFileAttrs(10)};
  auto client = startClient(peer);
  ASSERT_TRUE(client->realPath(".").has_value());
  ASSERT_TRUE(client->stat("/f").has_value());
  auto handle = client->open("/f");
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(client->closeHandle(*handle).has_value());
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 1; i < peer.requests.size(); ++i) ids.push_back(peer.requests[i].Id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(SftpClient, OpenAsksForReadingWithEmptyAttributes) {
  FakePeer peer;
  peer.files["/f"] = {{}, sftptest::regularFileAttrs(0)};
  auto client = startClient(peer);
  ASSERT_TRUE(client->open("/f").has_value());
  EXPECT_EQ(peer.requests.back().Type, sftp::SSH_FXP_OPEN);
  EXPECT_EQ(peer.requests.back().Payload, hex(R"(
    00 00 00 01         # id 1
    00 00 00 02 2f 66   # "/f"
    00 00 00 01         # SSH_FXF_READ alone
    00 00 00 00         # attribute flags 0
  )"));
}

TEST(SftpClient, RealPathWantsExactlyOneName) {
  for (std::size_t n : {0u, 2u}) {
    FakePeer peer;
    peer.intercept = [n](FakePeer& p, const Request& r) {
      std::vector<sftp::NameEntry> names(n, {.Filename = "/x", .Longname = "", .Attrs = {}});
      p.send(sftp::encodeName({.Id = r.Id, .Names = names}), &r);
      return true;
    };
    auto client = startClient(peer);
    auto path = client->realPath(".");
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().Text, "sftp: unexpected count: want 1, got " + std::to_string(n));
  }
}

TEST(SftpClient, ReadLinksAsksOnceForEachPathInBatchesAndKeepsTheOrder) {
  FakePeer peer;
  // READLINK (19) of "/l<i>" answers "target-<i>"; "/l3" is no link.
  peer.intercept = [](FakePeer& p, const Request& r) {
    if (r.Type != sftp::SSH_FXP_READLINK) return false;
    sftp::Reader in(r.Payload);
    const std::string path(sftp::parseIdString(in).Value);
    if (path == "/l3") {
      p.status(r, sftp::SSH_FX_NO_SUCH_FILE, "No such file");
    } else {
      const std::string target = "target-" + path.substr(2);
      p.send(sftp::encodeName({.Id = r.Id, .Names = {{.Filename = target, .Longname = target, .Attrs = {}}}}), &r);
    }
    return true;
  };
  auto client = startClient(peer);
  std::vector<std::string> paths;
  for (int i = 0; i < 70; ++i) paths.push_back("/l" + std::to_string(i));
  const auto targets = client->readLinks(paths);
  ASSERT_EQ(targets.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i == 3) {
      EXPECT_EQ(targets[i].error().Text, "file does not exist");
    } else {
      EXPECT_EQ(targets[i].value_or("failed"), "target-" + std::to_string(i));
    }
  }
  EXPECT_EQ(peer.count(sftp::SSH_FXP_READLINK), 70u);
  // 64 to a write, then the rest: two round trips.
  EXPECT_EQ(peer.roundTrips, 2u);
  EXPECT_EQ(client->readLinks(std::vector<std::string>{"/l7"}).front().value_or("failed"), "target-7");
  EXPECT_TRUE(client->idle());
}

TEST(SftpClient, RepliesThatCarryNoResultAreErrorsAndTheSessionGoesOn) {
  struct Case {
    const char* Name;
    Bytes Reply;  // the answer to STAT, id 1
    const char* Text;
  };
  const Case cases[] = {
      {"failure", sftp::encodeStatus({.Id = 1, .Code = 4, .Message = "Failure", .Language = ""}),
       R"(sftp: "Failure" (SSH_FX_FAILURE))"},
      {"code 258", sftp::encodeStatus({.Id = 1, .Code = 258, .Message = "odd", .Language = ""}),
       R"(sftp: "odd" (SSH_FX_NO_SUCH_FILE))"},
      {"no such file", sftp::encodeStatus({.Id = 1, .Code = 2, .Message = "x", .Language = ""}),
       "file does not exist"},
      {"permission", sftp::encodeStatus({.Id = 1, .Code = 3, .Message = "x", .Language = ""}),
       "permission denied"},
      {"ok without attributes", sftp::encodeStatus({.Id = 1, .Code = 0, .Message = "", .Language = ""}),
       "sftp: unimplemented packet type: got SSH_FXP_STATUS"},
      {"wrong type", sftp::encodeIdString(sftp::SSH_FXP_HANDLE, 1, "h"),
       "sftp: unimplemented packet type: got SSH_FXP_HANDLE"},
      {"unknown type", hex("00 00 00 05  96  00 00 00 01"), "sftp: unimplemented packet type: got unknown"},
      {"attributes cut", hex("00 00 00 09  69  00 00 00 01  00 00 00 01"), "packet too short"},
      {"status without code", hex("00 00 00 05  65  00 00 00 01"), "packet too short"},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    bool answered = false;
    peer.intercept = [&](FakePeer& p, const Request& r) {
      if (answered) return false;
      answered = true;
      p.send(c.Reply, &r);
      return true;
    };
    auto client = startClient(peer);
    auto attrs = client->stat("/f");
    ASSERT_FALSE(attrs.has_value()) << c.Name;
    EXPECT_EQ(attrs.error().Text, c.Text) << c.Name;
    EXPECT_EQ(client->realPath(".").value_or("failed"), "/home/tester") << c.Name;
  }
}

TEST(SftpClient, AProtocolBreakEndsReceivingForGood) {
  struct Case {
    const char* Name;
    std::function<void(FakePeer&, const Request&)> Reply;
  };
  const Case cases[] = {
      {"unknown id",
       [](FakePeer& p, const Request& r) {
         p.status(Request{.Type = 0, .Id = r.Id + 1000, .Payload = {}}, 0);
       }},
      {"packet too long", [](FakePeer& p, const Request&) { p.send(hex("00 04 00 01  65")); }},
      {"too short for type and id",
       [](FakePeer& p, const Request&) { p.send(hex("00 00 00 03  65 00 00")); }},
      {"stream ends inside a reply",
       [](FakePeer& p, const Request& r) {
         Bytes reply = sftp::encodeStatus({.Id = r.Id, .Code = 0, .Message = "", .Language = ""});
         p.send(slice(reply, 0, 7));
         p.hangUp();
       }},
      {"stream breaks", [](FakePeer& p, const Request&) { p.hangUp("connection reset"); }},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    peer.intercept = [&](FakePeer& p, const Request& r) {
      if (r.Id != 2) return false;
      c.Reply(p, r);
      return true;
    };
    auto client = startClient(peer);
    EXPECT_TRUE(client->realPath(".").has_value()) << c.Name;
    auto second = client->realPath(".");
    ASSERT_FALSE(second.has_value()) << c.Name;
    EXPECT_EQ(second.error().Text, "connection lost") << c.Name;
    EXPECT_EQ(second.error().Kind, ErrorKind::ConnectionLost) << c.Name;
    std::size_t sent = peer.requests.size();
    auto third = client->stat("/f");
    ASSERT_FALSE(third.has_value()) << c.Name;
    EXPECT_EQ(third.error().Text, "connection lost") << c.Name;
    EXPECT_EQ(peer.requests.size(), sent) << c.Name << ": nothing more goes out";
  }
}

TEST(SftpClient, ADuplicateReplyIsAnUnknownId) {
  FakePeer peer;
  peer.intercept = [](FakePeer& p, const Request& r) {
    if (r.Id != 1) return false;
    p.status(r, 0);
    p.status(r, 0);  // arrives while request 2 is awaited
    return true;
  };
  auto client = startClient(peer);
  ASSERT_TRUE(client->closeHandle("h").has_value());
  auto second = client->closeHandle("h");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text, "connection lost");
}

TEST(SftpClient, AFailedSendIsReportedThenTheStreamIsGivenUp) {
  FakePeer peer;
  peer.failWritesFrom = 2;  // INIT and the first request go out
  auto client = startClient(peer);
  EXPECT_TRUE(client->realPath(".").has_value());
  auto second = client->realPath(".");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text, "failed to send packet: channel closed");
  auto third = client->realPath(".");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Text, "connection lost");
}

TEST(SftpClient, CloseEndsOurSideAndDrainsTheRest) {
  FakePeer peer;
  auto client = startClient(peer);
  peer.send(hex("00 00 00 05 65 00 00 00 63 de ad"));  // stray bytes still in flight
  client->close();
  EXPECT_TRUE(peer.eofReceived);
  auto after = client->realPath(".");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text, "connection lost");
}

class SftpClientRead : public testing::Test {
 protected:
  void SetUp() override {
    content_ = sftptest::pattern(200000);
    peer_.files["/f"] = {content_, sftptest::regularFileAttrs(content_.size())};
    client_ = startClient(peer_);
    handle_ = client_->open("/f").value();
  }
  // The (offset, length) of every READ sent.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads() const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    for (const auto& r : peer_.requests) {
      if (r.Type == sftp::SSH_FXP_READ) out.emplace_back(readOf(r).Offset, readOf(r).Length);
    }
    return out;
  }

  Bytes content_;
  FakePeer peer_;
  std::unique_ptr<sftp::Client> client_;
  std::string handle_;
};

TEST_F(SftpClientRead, SmallReadFollowsShortRepliesOneAtATime) {
  peer_.maxData = 3000;
  Bytes buf(10000);
  auto r = client_->read(handle_, 100, buf);
  EXPECT_EQ(r.Count, 10000u);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(buf, slice(content_, 100, 10000));
  using Reads = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  EXPECT_EQ(reads(), (Reads{{100, 10000}, {3100, 7000}, {6100, 4000}, {9100, 1000}}));
  EXPECT_EQ(peer_.maxReadsOutstanding, 1u);
}

TEST_F(SftpClientRead, SmallReadAtTheEndGivesTheRestAndEof) {
  Bytes buf(4096);
  auto r = client_->read(handle_, 199000, buf);
  EXPECT_EQ(r.Count, 1000u);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text, "EOF");
  EXPECT_EQ(r.Err->Kind, ErrorKind::Eof);
  EXPECT_EQ(slice(buf, 0, 1000), slice(content_, 199000, 1000));
}

TEST_F(SftpClientRead, LargeReadSplitsIntoPiecesInFlightTogether) {
  for (bool reverse : {false, true}) {
    peer_.reverseReplies = reverse;
    peer_.maxReadsOutstanding = 0;
    Bytes buf(150000);  // 4 whole pieces and one of 18928 bytes; 150000 / 32768 + 1 = 5 in flight
    auto r = client_->read(handle_, 7, buf);
    EXPECT_EQ(r.Count, 150000u);
    EXPECT_FALSE(r.Err.has_value());
    EXPECT_EQ(buf, slice(content_, 7, 150000));
    EXPECT_EQ(peer_.maxReadsOutstanding, 5u);
  }
}

TEST_F(SftpClientRead, LargeReadWindowIsCappedAt64) {
  content_ = sftptest::pattern(3 * 1024 * 1024);
  peer_.files["/f"].Content = content_;
  Bytes buf(content_.size());
  auto r = client_->read(handle_, 0, buf);
  EXPECT_EQ(r.Count, content_.size());
  EXPECT_EQ(buf, content_);
  EXPECT_EQ(peer_.maxReadsOutstanding, 64u);
}

TEST_F(SftpClientRead, LargeReadEndsAtTheLowestFailingPiece) {
  auto shortReply = [this](FakePeer& p, const Request& r) {
    auto m = readOf(r);
    p.send(sftp::encodeData({.Id = r.Id, .Data = std::span(content_).subspan(m.Offset, 100)}), &r);
  };
  auto failure = [](FakePeer& p, const Request& r) { p.status(r, 4, "Failure"); };
  struct Case {
    std::function<void(FakePeer&, const Request&)> AtSecond, AtFourth;
    std::size_t Count;
    const char* Text;
  };
  const Case cases[] = {
      {shortReply, failure, kPiece + 100, "EOF"},
      {failure, shortReply, kPiece, R"(sftp: "Failure" (SSH_FX_FAILURE))"},
  };
  for (const auto& c : cases) {
    peer_.intercept = [&](FakePeer& p, const Request& r) {
      return atReadOffset(kPiece, c.AtSecond)(p, r) || atReadOffset(3 * kPiece, c.AtFourth)(p, r);
    };
    Bytes buf(150000);
    auto r = client_->read(handle_, 0, buf);
    EXPECT_EQ(r.Count, c.Count);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text, c.Text);
    EXPECT_EQ(slice(buf, 0, r.Count), slice(content_, 0, r.Count));
    EXPECT_TRUE(client_->idle()) << "the pieces beyond the end were taken in";
  }
}

TEST_F(SftpClientRead, LargeReadPastTheEndStopsAtTheEnd) {
  Bytes buf(65536);
  auto r = client_->read(handle_, 180000, buf);
  EXPECT_EQ(r.Count, 20000u);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Kind, ErrorKind::Eof);
  EXPECT_EQ(slice(buf, 0, 20000), slice(content_, 180000, 20000));
}

class SftpClientCopy : public testing::Test {
 protected:
  // Sized like the copy of a file of 16 to 17 pieces: batches of 2.
  static constexpr std::size_t kWindow = 17;

  std::unique_ptr<sftp::Client> open(std::size_t size) {
    content_ = sftptest::pattern(size);
    peer_.files["/f"] = {content_, sftptest::regularFileAttrs(size)};
    auto client = startClient(peer_);
    handle_ = client->open("/f").value();
    return client;
  }
  sftp::CopyResult copy(sftp::Client& client, std::size_t window = kWindow, std::uint64_t offset = 0,
                        std::uint64_t length = sftp::kToEnd) {
    return client.copy(handle_, offset, length, window, window, sink_.output());
  }
  std::size_t readsSent() const { return peer_.count(sftp::SSH_FXP_READ); }

  Bytes content_;
  FakePeer peer_;
  std::string handle_;
  Sink sink_;
};

TEST_F(SftpClientCopy, KeepsAtMostTheWindowOutstandingAndRefillsInBatches) {
  struct Case {
    std::size_t Window;
    std::size_t Pieces;
    // The first write fills the window; later ones carry window / 8 (at least 1) each.
    std::vector<std::size_t> ReadsPerWrite;
  };
  const Case cases[] = {
      {1, 3, {1, 1, 1}},
      {3, 6, {3, 1, 1, 1}},
      {17, 30, {17, 2, 2, 2, 2, 2, 2, 1}},
      {65, 96, {65, 8, 8, 8, 7}},
  };
  for (const auto& c : cases) {
    peer_ = FakePeer{};
    sink_ = Sink{};
    const std::size_t size = c.Pieces * kPiece - 100;
    auto client = open(size);
    auto r = copy(*client, c.Window, 0, size);
    EXPECT_FALSE(r.Err.has_value()) << c.Window;
    EXPECT_EQ(r.Count, size) << c.Window;
    EXPECT_TRUE(sink_.Data == content_) << c.Window;
    EXPECT_EQ(sink_.Calls, c.Pieces) << c.Window;
    EXPECT_EQ(peer_.readsPerWrite, c.ReadsPerWrite) << c.Window;
    EXPECT_EQ(peer_.maxReadsOutstanding, c.Window) << c.Window;
    EXPECT_EQ(peer_.count(sftp::SSH_FXP_STAT), 0u) << c.Window;
    EXPECT_TRUE(client->idle()) << c.Window;
  }
}

TEST_F(SftpClientCopy, OverALongRoundTripTheWindowGrowsAndReadsAskForWhatIsInFlight) {
  const std::size_t size = 100 * kPiece;
  for (const bool longLink : {false, true}) {
    peer_ = FakePeer{};
    sink_ = Sink{};
    // Answers that take a while: the OPEN's round trip is what the client goes by.
    if (longLink) {
      peer_.intercept = [](FakePeer&, const sftptest::Request& r) {
        if (r.Type == sftp::SSH_FXP_OPEN) std::this_thread::sleep_for(sftp::kLongRoundTrip + 2ms);
        return false;
      };
    }
    auto client = open(size);
    auto r = client->copy(handle_, 0, sftp::kToEnd, kWindow, 40, sink_.output());
    EXPECT_FALSE(r.Err.has_value()) << longLink;
    EXPECT_TRUE(sink_.Data == content_) << longLink;
    EXPECT_EQ(peer_.maxReadsOutstanding, longLink ? 40u : kWindow);
    // A usual read asks for its 64 KiB beside a packet not yet complete.
    const std::size_t usualRead = sftp::PacketReader::kDefaultReadSize + 2 * kPiece;
    if (longLink) {
      EXPECT_GE(peer_.largestRead, 40 * kPiece);
    } else {
      EXPECT_LE(peer_.largestRead, usualRead);
    }
    // Afterwards the stream reads as usual again.
    peer_.largestRead = 0;
    EXPECT_EQ(client->realPath(".").value_or("failed"), "/home/tester");
    EXPECT_LE(peer_.largestRead, usualRead);
  }
}

TEST_F(SftpClientCopy, CopiesTheRangeAskedFor) {
  struct Case {
    const char* Name;
    std::uint64_t Offset;
    std::uint64_t Length;
    std::size_t Count;
  };
  const Case cases[] = {
      {"to the end from an offset", 1000, sftp::kToEnd, 99000},
      {"a length", 1000, 50000, 50000},
      {"a length past the end", 90000, 50000, 10000},
      {"nothing", 5000, 0, 0},
      {"from the end", 100000, sftp::kToEnd, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t window : {std::size_t{1}, kWindow}) {
      peer_ = FakePeer{};
      sink_ = Sink{};
      auto client = open(100000);
      auto r = copy(*client, window, c.Offset, c.Length);
      EXPECT_FALSE(r.Err.has_value()) << c.Name << " " << window;
      EXPECT_EQ(r.Count, c.Count) << c.Name << " " << window;
      EXPECT_TRUE(sink_.Data == slice(content_, c.Offset, c.Count)) << c.Name << " " << window;
      for (const auto& req : peer_.requests) {
        if (req.Type != sftp::SSH_FXP_READ) continue;
        EXPECT_GE(readOf(req).Offset, c.Offset) << c.Name;
        if (c.Length != sftp::kToEnd) {
          EXPECT_LE(readOf(req).Offset + readOf(req).Length, c.Offset + c.Length) << c.Name;
        }
      }
      EXPECT_TRUE(client->idle()) << c.Name << " " << window;
    }
  }
}

// A copy given further ranges runs on into them within its window: their READs go out with the
// last ones of the range before (no write of READs waits for the replies of a finished range),
// and the output gets the ranges' bytes one range after the other, as asked.
TEST_F(SftpClientCopy, RunsOnIntoTheRangesItIsGiven) {
  auto client = open(400000);
  std::vector<sftp::Span> ranges = {{300000, 70000}, {5, 40000}, {150000, 1}};
  std::size_t given = 0;
  const sftp::NextRange more = [&]() -> std::optional<sftp::Span> {
    if (given == ranges.size()) return std::nullopt;
    return ranges[given++];
  };
  auto r = client->copy(handle_, 100000, 50000, kWindow, kWindow, sink_.output(), &more);
  EXPECT_FALSE(r.Err.has_value());
  Bytes expected = slice(content_, 100000, 50000);
  for (const auto& range : ranges) {
    const Bytes part = slice(content_, range.Offset, range.Length);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(r.Count, expected.size());
  EXPECT_TRUE(sink_.Data == expected);
  EXPECT_EQ(given, ranges.size());
  // 2 + 3 + 2 + 1 READs in a window of 17: all in the first write.
  EXPECT_EQ(peer_.readsPerWrite, std::vector<std::size_t>{8});
  EXPECT_TRUE(client->idle());
}

TEST_F(SftpClientCopy, OddReplySizesAndOrderNeverSkipOrRepeatBytes) {
  struct Case {
    const char* Name;
    std::size_t MaxData;
    bool Reverse;
  };
  const Case cases[] = {
      {"short replies", 10000, false},
      {"short replies out of order", 10000, true},
      {"one-byte replies", 1, false},
      {"out of order", 32768, true},
  };
  for (const auto& c : cases) {
    peer_ = FakePeer{};
    sink_ = Sink{};
    peer_.maxData = c.MaxData;
    peer_.reverseReplies = c.Reverse;
    std::size_t size = c.MaxData == 1 ? 70000 : 300000;
    auto client = open(size);
    auto r = copy(*client);
    EXPECT_FALSE(r.Err.has_value()) << c.Name;
    EXPECT_EQ(r.Count, size) << c.Name;
    EXPECT_TRUE(sink_.Data == content_) << c.Name;
    EXPECT_LE(peer_.maxReadsOutstanding, kWindow) << c.Name;
    EXPECT_TRUE(client->idle()) << c.Name;
  }
}

TEST_F(SftpClientCopy, EmptyDataRepliesEndTheCopyAfterAFewInARow) {
  // A server that answers READs at one offset with DATA of no bytes, for ever or a few times.
  for (const int empties : {3, 1000}) {
    peer_ = FakePeer{};
    sink_ = Sink{};
    int sent = 0;
    peer_.intercept = [&](FakePeer& p, const Request& r) {
      if (sent >= empties) return false;
      return atReadOffset(kPiece, [&](FakePeer& q, const Request& read) {
        ++sent;
        q.send(sftp::encodeData({.Id = read.Id, .Data = {}}), &read);
      })(p, r);
    };
    auto client = open(3 * kPiece);
    auto r = copy(*client);
    if (empties == 3) {
      EXPECT_FALSE(r.Err.has_value());
      EXPECT_TRUE(sink_.Data == content_);
    } else {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_EQ(r.Err->Text, "the server sent no data");
      EXPECT_EQ(r.Count, kPiece);
      EXPECT_LT(sent, 20);
    }
    EXPECT_TRUE(client->idle()) << empties;
  }
}

TEST_F(SftpClientCopy, AShortReplyIsWrittenAsItIsAndTheRestOfItsPieceFollows) {
  peer_.intercept = atReadOffset(kPiece, [this](FakePeer& p, const Request& r) {
    p.send(sftp::encodeData({.Id = r.Id, .Data = std::span(content_).subspan(kPiece, 5)}), &r);
  });
  auto client = open(100000);
  auto r = copy(*client);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(sink_.Data == content_);
  bool restAsked = false;
  for (const auto& req : peer_.requests) {
    if (req.Type == sftp::SSH_FXP_READ && readOf(req).Offset == kPiece + 5) {
      restAsked = readOf(req).Length == kPiece - 5;
    }
  }
  EXPECT_TRUE(restAsked);
}

TEST_F(SftpClientCopy, ExtraBytesInAReplyAreNotWritten) {
  peer_.intercept = atReadOffset(0, [this](FakePeer& p, const Request& r) {
    p.send(sftp::encodeData({.Id = r.Id, .Data = std::span(content_).first(kPiece + 1000)}), &r);
  });
  auto client = open(100000);
  auto r = copy(*client);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(sink_.Data == content_);
}

TEST_F(SftpClientCopy, EndsAtTheFirstFailureInOffsetOrderAndDrainsTheRest) {
  struct Case {
    const char* Name;
    std::function<void(FakePeer&, const Request&)> Reply;
    const char* Text;
  };
  const Case cases[] = {
      {"failure status", [](FakePeer& p, const Request& r) { p.status(r, 4, "Failure"); },
       R"(sftp: "Failure" (SSH_FX_FAILURE))"},
      {"ok status", [](FakePeer& p, const Request& r) { p.status(r, 0); },
       "sftp: unimplemented packet type: got SSH_FXP_STATUS"},
      {"wrong reply type",
       [](FakePeer& p, const Request& r) {
         p.send(sftp::encodeIdString(sftp::SSH_FXP_HANDLE, r.Id, "h"), &r);
       },
       "sftp: unimplemented packet type: got SSH_FXP_HANDLE"},
      {"data without its string",
       [](FakePeer& p, const Request& r) {
         sftp::Writer w;
         w.beginPacket(sftp::SSH_FXP_DATA);
         w.writeU32(r.Id);
         p.send(w.finishPacket(), &r);
       },
       "packet too short"},
  };
  for (const auto& c : cases) {
    peer_ = FakePeer{};
    sink_ = Sink{};
    peer_.reverseReplies = true;  // later pieces arrive first and are set aside
    peer_.intercept = atReadOffset(3 * kPiece, c.Reply);
    auto client = open(400000);
    auto r = copy(*client);
    ASSERT_TRUE(r.Err.has_value()) << c.Name;
    EXPECT_EQ(r.Err->Text, c.Text) << c.Name;
    EXPECT_EQ(r.Count, 3 * kPiece) << c.Name;
    EXPECT_TRUE(sink_.Data == slice(content_, 0, 3 * kPiece)) << c.Name;
    // Every outstanding reply was taken in: the next request gets its own answer.
    EXPECT_TRUE(client->idle()) << c.Name;
    EXPECT_EQ(client->realPath(".").value_or("failed"), "/home/tester") << c.Name;
  }
}

TEST_F(SftpClientCopy, AReadThatCannotBeSentEndsTheCopyInItsTurn) {
  // Writes: INIT, OPEN, the first three READs together, then one READ each; the fourth fails.
  peer_.failWritesFrom = 3;
  auto client = open(400000);
  auto r = copy(*client, 3);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text, "failed to send packet: channel closed");
  EXPECT_EQ(r.Count, 3 * kPiece);
  EXPECT_TRUE(sink_.Data == slice(content_, 0, 3 * kPiece));
  EXPECT_EQ(readsSent(), 3u);
}

TEST_F(SftpClientCopy, AFailedWriteEndsTheCopyAndNoMoreReadsGoOut) {
  auto client = open(1000000);
  std::size_t readsAtFailure = 0;
  std::size_t calls = 0;
  auto output = [&](std::span<const std::byte>) -> Result<void> {
    if (++calls < 3) return {};
    readsAtFailure = readsSent();
    return fail("body refused");
  };
  auto r = client->copy(handle_, 0, sftp::kToEnd, kWindow, kWindow, output);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text, "body refused");
  EXPECT_EQ(r.Count, 2 * kPiece);
  EXPECT_EQ(readsSent(), readsAtFailure);
  EXPECT_TRUE(client->idle());
  EXPECT_EQ(client->realPath(".").value_or("failed"), "/home/tester");
}

TEST_F(SftpClientCopy, ADroppedConnectionKeepsTheBytesThatCameInOrder) {
  peer_.intercept = atReadOffset(5 * kPiece, [](FakePeer& p, const Request& r) {
    Bytes reply = sftp::encodeData({.Id = r.Id, .Data = Bytes(kPiece)});
    p.send(slice(reply, 0, 1000));
    p.hangUp();
  });
  auto client = open(1000000);
  auto r = copy(*client);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text, "connection lost");
  EXPECT_EQ(r.Err->Kind, ErrorKind::ConnectionLost);
  EXPECT_EQ(r.Count, 5 * kPiece);
  EXPECT_TRUE(sink_.Data == slice(content_, 0, 5 * kPiece));
  EXPECT_FALSE(client->idle());
}

// The one request of a type that the client sent.
const Request& onlyRequest(const FakePeer& peer, std::uint8_t type) {
  static const Request none;
  const Request* found = &none;
  std::size_t n = 0;
  for (const auto& r : peer.requests) {
    if (r.Type == type) {
      found = &r;
      ++n;
    }
  }
  EXPECT_EQ(n, 1u) << sftp::packetTypeName(type);
  return *found;
}

TEST(SftpClientWrites, OpenFileSendsTheFlagsAndAttributes) {
  FakePeer peer;
  peer.files["/old"] = {sftptest::bytesOf("abc"), sftptest::regularFileAttrs(3)};
  auto client = startClient(peer);
  sftp::Attributes attrs;
  attrs.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
  attrs.Permissions = 0600;
  const std::uint32_t create = sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT | sftp::SSH_FXF_EXCL;
  EXPECT_EQ(client->openFile("/new", create, attrs).value_or("failed"), "f/new");
  sftp::Reader in(onlyRequest(peer, sftp::SSH_FXP_OPEN).Payload);
  const sftp::OpenRequest sent = sftp::parseOpen(in);
  EXPECT_EQ(sent.PFlags, create);
  EXPECT_EQ(sent.Attrs, attrs);
  // Exclusive creation over an existing file is the server's refusal, as it words it.
  auto again = client->openFile("/old", create);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code, sftp::SSH_FX_FAILURE);
  EXPECT_EQ(again.error().Kind, ErrorKind::Status);
}

TEST(SftpClientWrites, PathRequestsDoWhatTheySayOrCarryTheServersStatus) {
  struct Case {
    const char* Name;
    std::function<Result<void>(sftp::Client&)> Call;
    std::uint8_t Type;               // the request that goes out
    std::uint32_t Code;              // the status it gets: SSH_FX_OK or the error's code
    std::function<bool(FakePeer&)> After;  // what the server holds afterwards
  };
  sftp::Attributes mode;
  mode.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
  mode.Permissions = 0700;
  const Case cases[] = {
      {"mkdir", [&](sftp::Client& c) { return c.makeDirectory("/home/tester/new", mode); }, sftp::SSH_FXP_MKDIR,
       sftp::SSH_FX_OK, [](FakePeer& p) { return p.dirs.contains("/home/tester/new") && p.dirAttrs["/home/tester/new"].Permissions == 040700; }},
      {"mkdir over a file", [](sftp::Client& c) { return c.makeDirectory("/home/tester/a"); }, sftp::SSH_FXP_MKDIR,
       sftp::SSH_FX_FAILURE, [](FakePeer& p) { return p.files.contains("/home/tester/a"); }},
      {"rmdir", [](sftp::Client& c) { return c.removeDirectory("/home/tester/empty"); }, sftp::SSH_FXP_RMDIR,
       sftp::SSH_FX_OK, [](FakePeer& p) { return !p.dirs.contains("/home/tester/empty"); }},
      {"rmdir of a folder with something in it", [](sftp::Client& c) { return c.removeDirectory("/home/tester"); },
       sftp::SSH_FXP_RMDIR, sftp::SSH_FX_FAILURE, [](FakePeer& p) { return p.dirs.contains("/home/tester"); }},
      {"remove", [](sftp::Client& c) { return c.removeFile("/home/tester/a"); }, sftp::SSH_FXP_REMOVE,
       sftp::SSH_FX_OK, [](FakePeer& p) { return !p.files.contains("/home/tester/a"); }},
      {"remove of a link removes the link", [](sftp::Client& c) { return c.removeFile("/home/tester/l"); },
       sftp::SSH_FXP_REMOVE, sftp::SSH_FX_OK,
       [](FakePeer& p) { return !p.links.contains("/home/tester/l") && p.files.contains("/home/tester/a"); }},
      {"remove of nothing", [](sftp::Client& c) { return c.removeFile("/home/tester/none"); }, sftp::SSH_FXP_REMOVE,
       sftp::SSH_FX_NO_SUCH_FILE, [](FakePeer&) { return true; }},
      {"rename", [](sftp::Client& c) { return c.rename("/home/tester/a", "/home/tester/c"); }, sftp::SSH_FXP_RENAME,
       sftp::SSH_FX_OK, [](FakePeer& p) { return p.files.contains("/home/tester/c") && !p.files.contains("/home/tester/a"); }},
      {"rename onto an existing name", [](sftp::Client& c) { return c.rename("/home/tester/a", "/home/tester/b"); },
       sftp::SSH_FXP_RENAME, sftp::SSH_FX_FAILURE,
       [](FakePeer& p) { return p.files["/home/tester/b"].Content == sftptest::bytesOf("bb"); }},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    peer.dirs["/home/tester"];
    peer.dirs["/home/tester/empty"];
    peer.files["/home/tester/a"] = {sftptest::bytesOf("a"), sftptest::regularFileAttrs(1)};
    peer.files["/home/tester/b"] = {sftptest::bytesOf("bb"), sftptest::regularFileAttrs(2)};
    peer.links["/home/tester/l"] = "/home/tester/a";
    auto client = startClient(peer);
    auto r = c.Call(*client);
    EXPECT_EQ(peer.count(c.Type), 1u) << c.Name;
    if (c.Code == sftp::SSH_FX_OK) {
      EXPECT_TRUE(r.has_value()) << c.Name << ": " << (r ? "" : r.error().Text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.Name;
      EXPECT_EQ(r.error().Kind, ErrorKind::Status) << c.Name;
      EXPECT_EQ(r.error().Code, c.Code) << c.Name;
    }
    EXPECT_TRUE(c.After(peer)) << c.Name;
    EXPECT_TRUE(client->idle()) << c.Name;
  }
}

TEST(SftpClientWrites, AStatusRequestAnsweredWithAnythingElseFails) {
  FakePeer peer;
  peer.intercept = [](FakePeer& p, const Request& r) {
    if (r.Type != sftp::SSH_FXP_MKDIR) return false;
    p.send(sftp::encodeIdString(sftp::SSH_FXP_HANDLE, r.Id, "h"), &r);
    return true;
  };
  auto client = startClient(peer);
  auto r = client->makeDirectory("/d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text, "sftp: unimplemented packet type: got SSH_FXP_HANDLE");
  EXPECT_TRUE(client->idle());
}

std::vector<sftp::ExtensionPair> openSshExtensions() {
  return {{std::string(sftp::kPosixRename), "1"},
          {"statvfs@openssh.com", "2"},
          {std::string(sftp::kFsync), "1"},
          {std::string(sftp::kLimits), "1"},
          {std::string(sftp::kCopyData), "1"}};
}

TEST(SftpClientExtensions, NoneIsSentToAServerThatDoesNotOfferIt) {
  FakePeer peer;
  peer.extensions = {{"statvfs@openssh.com", "2"}};
  peer.files["/a"] = {sftptest::bytesOf("a"), sftptest::regularFileAttrs(1)};
  auto client = startClient(peer);
  EXPECT_TRUE(client->offers("statvfs@openssh.com"));
  EXPECT_FALSE(client->offers(sftp::kFsync));
  EXPECT_FALSE(client->offers("statvfs"));
  const std::pair<std::string_view, std::function<Result<void>()>> calls[] = {
      {sftp::kPosixRename, [&] { return client->posixRename("/a", "/b"); }},
      {sftp::kFsync, [&] { return client->fsync("f/a"); }},
      {sftp::kCopyData, [&] { return client->copyData("f/a", 0, 0, "f/b", 0); }},
  };
  for (const auto& [name, call] : calls) {
    auto r = call();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Text, "sftp: the server does not offer " + std::string(name));
    EXPECT_EQ(r.error().Kind, ErrorKind::Status) << name;
    EXPECT_EQ(r.error().Code, sftp::SSH_FX_OP_UNSUPPORTED) << name;
  }
  EXPECT_FALSE(client->limits().has_value());
  EXPECT_EQ(peer.requests.size(), 1u) << "INIT alone went out";
}

TEST(SftpClientExtensions, OfferedOnesDoTheirWork) {
  FakePeer peer;
  peer.extensions = openSshExtensions();
  const Bytes content = sftptest::pattern(100000);
  peer.files["/src"] = {content, sftptest::regularFileAttrs(content.size())};
  peer.files["/old"] = {sftptest::bytesOf("old"), sftptest::regularFileAttrs(3)};
  auto client = startClient(peer);
  const std::string from = client->open("/src").value();
  const std::string to = client->openFile("/dst", sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT).value();

  // Length 0 copies to the end; a range lands at its offset.
  ASSERT_TRUE(client->copyData(from, 0, 0, to, 0).has_value());
  EXPECT_TRUE(peer.files["/dst"].Content == content);
  ASSERT_TRUE(client->copyData(from, 10, 5, to, 100000).has_value());
  EXPECT_TRUE(slice(peer.files["/dst"].Content, 100000, 5) == slice(content, 10, 5));
  EXPECT_EQ(peer.files["/dst"].Content.size(), 100005u);

  ASSERT_TRUE(client->fsync(to).has_value());
  EXPECT_EQ(peer.fsyncs, 1u);

  // posix-rename replaces what is there, where RENAME refuses.
  EXPECT_FALSE(client->rename("/dst", "/old").has_value());
  ASSERT_TRUE(client->posixRename("/dst", "/old").has_value());
  EXPECT_EQ(peer.files["/old"].Content.size(), 100005u);
  EXPECT_FALSE(peer.files.contains("/dst"));
  auto missing = client->posixRename("/dst", "/old");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code, sftp::SSH_FX_NO_SUCH_FILE);
  EXPECT_TRUE(client->idle());
}

TEST(SftpClientExtensions, LimitsAreAskedOnceAndKept) {
  struct Case {
    const char* Name;
    std::function<void(FakePeer&, const Request&)> Reply;  // none: the fake's limits
    bool Kept;
  };
  const Case cases[] = {
      {"answered", nullptr, true},
      {"refused", [](FakePeer& p, const Request& r) { p.status(r, sftp::SSH_FX_FAILURE, "no"); }, false},
      {"cut short",
       [](FakePeer& p, const Request& r) {
         Bytes reply = sftp::encodeLimitsReply({.Id = r.Id, .MaxPacket = 1, .MaxRead = 2, .MaxWrite = 3, .MaxHandles = 4});
         reply[3] = std::byte{5 + 24};  // length: id and three limits
         reply.resize(4 + 5 + 24);
         p.send(reply, &r);
       },
       false},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    peer.extensions = openSshExtensions();
    peer.limitsReply = {.Id = 0, .MaxPacket = 1, .MaxRead = 2, .MaxWrite = 3, .MaxHandles = 4};
    if (c.Reply) {
      peer.intercept = [&](FakePeer& p, const Request& r) {
        if (r.Type != sftp::SSH_FXP_EXTENDED) return false;
        c.Reply(p, r);
        return true;
      };
    }
    auto client = startClient(peer);
    for (int i = 0; i < 2; ++i) {
      auto l = client->limits();
      ASSERT_EQ(l.has_value(), c.Kept) << c.Name;
      if (l) {
        EXPECT_EQ(l->MaxPacket, 1u);
        EXPECT_EQ(l->MaxRead, 2u);
        EXPECT_EQ(l->MaxWrite, 3u);
        EXPECT_EQ(l->MaxHandles, 4u);
      }
    }
    EXPECT_EQ(peer.count(sftp::SSH_FXP_EXTENDED), 1u) << c.Name;
    EXPECT_EQ(client->realPath(".").value_or("failed"), "/home/tester") << c.Name;
  }
}

}  // namespace
