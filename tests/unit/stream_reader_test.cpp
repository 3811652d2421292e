// One file read over several sessions, each over its own fake peer: the bytes come out in order
// whatever the streams do, a stream that dies is taken over from the byte it reached, a changed
// file ends the read, and the streams never read further ahead than the reorder buffer holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remote/session.h"
#include "remote/stream_reader.h"
#include "sftp/messages.h"
#include "sftp/wire.h"
#include "peer_transport.h"
#include "sftp_fake_peer.h"

namespace {

using sftptest::Bytes;
using sftptest::FakePeer;
using sftptest::Request;

constexpr std::uint32_t kMtime = 1700000000;

using sftptest::PeerTransport;

sftp::Attributes versionOf(std::uint64_t size, std::uint32_t mtime = kMtime) {
  sftp::Attributes a = sftptest::regularFileAttrs(size);
  a.Flags |= sftp::SSH_FILEXFER_ATTR_ACMODTIME;
  a.Mtime = mtime;
  a.Atime = mtime;
  return a;
}

std::uint64_t readOffset(const Request& r) {
  sftp::Reader in(r.Payload);
  return sftp::parseRead(in).Offset;
}

// Sessions over peers that all serve /f, handed out in order by next(); each peer is used by one
// stream's thread only.
struct Sessions {
  Sessions(std::size_t count, const Bytes& content) {
    for (std::size_t i = 0; i < count; ++i) {
      auto& peer = *peers.emplace_back(std::make_unique<FakePeer>());
      peer.files["/f"] = {.Content = content, .Attrs = versionOf(content.size())};
      auto started = remote::SftpSession::start(std::make_unique<PeerTransport>(peer));
      EXPECT_TRUE(started.has_value());
      sessions.push_back(std::move(*started));
    }
  }
  remote::NextSession next() {
    return [this]() -> remote::SftpSession* {
      return handed < sessions.size() ? sessions[handed++].get() : nullptr;
    };
  }

  std::vector<std::unique_ptr<FakePeer>> peers;
  std::vector<std::unique_ptr<remote::SftpSession>> sessions;
  std::size_t handed = 0;
};

struct Outcome {
  Bytes Out;
  remote::StreamedTransfer Result;
};

Outcome readAll(Sessions& s, const remote::StreamedRead& read) {
  Outcome o;
  o.Result = remote::readInStreams(read, s.next(), [&](std::span<const std::byte> data) -> Result<void> {
    o.Out.insert(o.Out.end(), data.begin(), data.end());
    return {};
  });
  return o;
}

Bytes slice(const Bytes& b, std::uint64_t offset, std::uint64_t length) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
               b.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// READs on this peer are answered only after a pause: a slow stream.
void slowDown(FakePeer& peer, std::chrono::microseconds pause) {
  peer.intercept = [pause](FakePeer&, const Request& r) {
    if (r.Type == sftp::SSH_FXP_READ) std::this_thread::sleep_for(pause);
    return false;
  };
}

// The peer's connection breaks at its READ number `at` (from 0), after the replies before it.
void dieAtRead(FakePeer& peer, int at) {
  peer.intercept = [at, reads = 0](FakePeer& p, const Request& r) mutable {
    if (r.Type != sftp::SSH_FXP_READ) return false;
    if (reads++ < at) return false;
    p.hangUp("Socket error: Connection reset by peer");
    return true;
  };
}

TEST(StreamReader, BytesComeInOrderWhateverTheStreamsSpeeds) {
  struct Case {
    const char* name;
    std::size_t fileSize, sessions, streams;
    std::uint64_t offset, length, pieceBytes, reorderBytes;
    std::vector<int> slowPeers;        // READs answered after a pause
    std::size_t shortRepliesPeer = 99;  // DATA replies of 1000 bytes
  };
  const Case cases[] = {
      {"one stream", 1 << 20, 1, 1, 0, 1 << 20, 64 << 10, 256 << 10, {}},
      {"four streams, the first slow", 1 << 20, 4, 4, 0, 1 << 20, 64 << 10, 256 << 10, {0}},
      {"four streams, the last slow and one with short replies", 1 << 20, 4, 4, 0, 1 << 20, 64 << 10, 256 << 10, {3}, 1},
      {"three slow of four", 1 << 20, 4, 4, 0, 1 << 20, 64 << 10, 256 << 10, {0, 1, 2}},
      {"a range not on piece bounds", 1 << 20, 3, 3, 12345, 700001, 100000, 300000, {1}},
      {"a range to the last byte", 1 << 20, 3, 3, 1000, (1 << 20) - 1000, 100000, 300000, {}},
      {"more streams than pieces", 100000, 8, 8, 0, 100000, 64 << 10, 256 << 10, {0}},
      {"fewer sessions than streams", 1 << 20, 2, 6, 0, 1 << 20, 64 << 10, 256 << 10, {1}},
      {"a reorder buffer under one piece", 300000, 3, 3, 0, 300000, 64 << 10, 1000, {0}},
      {"one byte", 10, 2, 2, 9, 1, 64 << 10, 256 << 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = sftptest::pattern(c.fileSize);
    Sessions s(c.sessions, content);
    for (int i : c.slowPeers) slowDown(*s.peers[i], std::chrono::microseconds(300));
    if (c.shortRepliesPeer < c.sessions) s.peers[c.shortRepliesPeer]->maxData = 1000;
    remote::StreamedRead read{.Path = "/f", .Version = versionOf(c.fileSize), .Offset = c.offset,
                              .Length = c.length, .Streams = c.streams, .PieceBytes = c.pieceBytes,
                              .ReorderBytes = c.reorderBytes};
    Outcome o = readAll(s, read);
    EXPECT_FALSE(o.Result.Err.has_value()) << (o.Result.Err ? o.Result.Err->Text : "");
    EXPECT_EQ(o.Result.Count, c.length);
    EXPECT_TRUE(o.Out == slice(content, c.offset, c.length));
    std::uint64_t pieces = (c.length + c.pieceBytes - 1) / c.pieceBytes;
    EXPECT_LE(o.Result.StreamsUsed, std::min<std::uint64_t>({c.streams, c.sessions, pieces}));
    EXPECT_GE(o.Result.StreamsUsed, 1U);
    EXPECT_LE(o.Result.MostHeldBytes, std::max(c.reorderBytes / c.pieceBytes, std::uint64_t{1}) * c.pieceBytes);
    // Every session that finished cleanly can serve the next request.
    for (std::size_t i = 0; i < s.handed; ++i) EXPECT_TRUE(s.sessions[i]->reusable()) << "session " << i;
  }
}

TEST(StreamReader, NothingToReadAsksForNoSession) {
  Sessions s(1, sftptest::pattern(10));
  Outcome o = readAll(s, {.Path = "/f", .Version = versionOf(10), .Offset = 10, .Length = 0, .Streams = 4});
  EXPECT_FALSE(o.Result.Err.has_value());
  EXPECT_EQ(o.Result.Count, 0U);
  EXPECT_EQ(s.handed, 0U);
}

TEST(StreamReader, AStreamWhoseConnectionDiesIsTakenOverFromItsOffset) {
  struct Case {
    const char* name;
    std::size_t sessions, streams;
    std::vector<std::pair<int, int>> deaths;  // peer, READ at which its connection breaks
    bool ok;
  };
  const Case cases[] = {
      {"the only stream dies mid-piece, a fresh session goes on", 2, 1, {{0, 5}}, true},
      {"one of three dies mid-piece, a spare session goes on", 4, 3, {{0, 5}}, true},
      {"one of two dies with no spare: the other reads its piece", 2, 2, {{1, 3}}, true},
      {"the replacement dies too", 3, 1, {{0, 5}, {1, 7}}, true},
      {"a stream dies before its first READ is answered", 2, 1, {{0, 0}}, true},
      {"every session dies: the read fails with what came in order", 2, 1, {{0, 5}, {1, 5}}, false},
  };
  const std::size_t size = 1 << 20;
  const Bytes content = sftptest::pattern(size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions s(c.sessions, content);
    // Short replies, so that a death falls inside a piece.
    for (auto& p : s.peers) p->maxData = 4096;
    for (auto [peer, at] : c.deaths) dieAtRead(*s.peers[peer], at);
    Outcome o = readAll(s, {.Path = "/f", .Version = versionOf(size), .Offset = 0, .Length = size,
                            .Streams = c.streams, .PieceBytes = 128 << 10, .ReorderBytes = 512 << 10});
    EXPECT_TRUE(o.Out == slice(content, 0, o.Out.size())) << "the bytes written are not the file's";
    EXPECT_EQ(o.Result.Count, o.Out.size());
    if (c.ok) {
      EXPECT_FALSE(o.Result.Err.has_value()) << (o.Result.Err ? o.Result.Err->Text : "");
      EXPECT_EQ(o.Out.size(), size);
    } else {
      ASSERT_TRUE(o.Result.Err.has_value());
      EXPECT_NE(o.Result.Err->Kind, ErrorKind::Changed);
      EXPECT_LT(o.Out.size(), size);
    }
    for (auto [peer, at] : c.deaths) EXPECT_FALSE(s.sessions[peer]->reusable()) << "a dead session is handed on";
  }
}

TEST(StreamReader, AChangedFileEndsTheRead) {
  struct Case {
    const char* name;
    std::size_t sessions, streams;
    int changedPeer;
    sftp::Attributes changedTo;
    std::optional<std::pair<int, int>> death;
    std::optional<sftp::Attributes> atPath = std::nullopt;  // the LSTAT of a confined path
  };
  const std::size_t size = 1 << 20;
  sftp::Attributes noMtime = sftptest::regularFileAttrs(size);
  sftp::Attributes otherMode = versionOf(size);
  otherMode.Permissions = 0100600;
  const Case cases[] = {
      {"the first stream sees another mtime", 3, 3, 0, versionOf(size, kMtime + 1), {}},
      {"the first stream sees another size", 3, 3, 0, versionOf(size + 1), {}},
      {"the first stream sees no mtime", 3, 3, 0, noMtime, {}},
      {"the session taking over a dead stream sees another mtime", 2, 1, 1, versionOf(size, kMtime - 1), {{0, 5}}},
      {"a confined path's LSTAT shows other permissions than the handle", 2, 2, 0, versionOf(size), {}, otherMode},
  };
  const Bytes content = sftptest::pattern(size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions s(c.sessions, content);
    for (auto& p : s.peers) p->maxData = 4096;
    s.peers[c.changedPeer]->files["/f"].Attrs = c.changedTo;
    if (c.death) dieAtRead(*s.peers[c.death->first], c.death->second);
    Outcome o = readAll(s, {.Path = "/f", .Version = versionOf(size), .AtPath = c.atPath, .Offset = 0,
                            .Length = size, .Streams = c.streams, .PieceBytes = 128 << 10, .ReorderBytes = 512 << 10});
    ASSERT_TRUE(o.Result.Err.has_value());
    EXPECT_EQ(o.Result.Err->Kind, ErrorKind::Changed) << o.Result.Err->Text;
    EXPECT_LT(o.Out.size(), size);
    EXPECT_TRUE(o.Out == slice(content, 0, o.Out.size()));
  }
}

TEST(StreamReader, AFileShorterThanItsStatEndsTheReadAsChanged) {
  const std::size_t size = 1 << 20;
  const Bytes content = sftptest::pattern(size);
  Sessions s(2, content);
  for (auto& p : s.peers) p->files["/f"].Content.resize(size - 5000);  // cut after the stat
  Outcome o = readAll(s, {.Path = "/f", .Version = versionOf(size), .Offset = 0, .Length = size, .Streams = 2,
                          .PieceBytes = 128 << 10, .ReorderBytes = 512 << 10});
  ASSERT_TRUE(o.Result.Err.has_value());
  EXPECT_EQ(o.Result.Err->Kind, ErrorKind::Changed);
  EXPECT_TRUE(o.Out == slice(content, 0, o.Out.size()));
}

TEST(StreamReader, AFailedOutputEndsEveryStream) {
  const std::size_t size = 1 << 20;
  Sessions s(3, sftptest::pattern(size));
  int calls = 0;
  std::size_t first = 0;
  auto r = remote::readInStreams(
      {.Path = "/f", .Version = versionOf(size), .Offset = 0, .Length = size, .Streams = 3, .PieceBytes = 64 << 10,
       .ReorderBytes = 256 << 10},
      s.next(), [&](std::span<const std::byte> data) -> Result<void> {
        if (++calls == 2) return fail("client went away");
        first = data.size();
        return {};
      });
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text, "client went away");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.Count, first);
}

// While the stream with the first piece is held up, the others read no further ahead than the
// reorder buffer holds.
TEST(StreamReader, FastStreamsWaitForTheReorderBuffer) {
  struct Case {
    std::uint64_t pieceBytes, reorderBytes;
  };
  const Case cases[] = {{64 << 10, 256 << 10}, {64 << 10, 128 << 10}, {64 << 10, 100 << 10}, {64 << 10, 1000}};
  const std::size_t size = 2 << 20;
  const Bytes content = sftptest::pattern(size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reorderBytes);
    Sessions s(4, content);
    std::atomic<bool> firstHeld = false;
    std::atomic<std::uint64_t> furthest = 0;  // end of the furthest READ asked while the first piece was held
    for (auto& p : s.peers) {
      p->intercept = [&, heldOnce = false](FakePeer&, const Request& r) mutable {
        if (r.Type != sftp::SSH_FXP_READ) return false;
        std::uint64_t at = readOffset(r);
        if (at == 0 && !heldOnce) {
          heldOnce = true;
          firstHeld = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          firstHeld = false;
        } else if (firstHeld) {
          std::uint64_t end = at + 32768, seen = furthest.load();
          while (end > seen && !furthest.compare_exchange_weak(seen, end)) {
          }
        }
        return false;
      };
    }
    Outcome o = readAll(s, {.Path = "/f", .Version = versionOf(size), .Offset = 0, .Length = size, .Streams = 4,
                            .PieceBytes = c.pieceBytes, .ReorderBytes = c.reorderBytes});
    EXPECT_FALSE(o.Result.Err.has_value());
    EXPECT_TRUE(o.Out == content);
    const std::uint64_t bound = std::max<std::uint64_t>(c.reorderBytes / c.pieceBytes, 1) * c.pieceBytes;
    EXPECT_LE(furthest.load(), bound);
    EXPECT_LE(o.Result.MostHeldBytes, bound);
  }
}

// A stream with nothing left to take splits off the second half of a slow stream's rest, so that
// the slow one's share does not hold the whole read back; the bytes stay the file's and every
// session, the slow one's included, ends in step.
TEST(StreamReader, AFreeStreamTakesOverHalfOfASlowStreamsRest) {
  const std::size_t size = 2 << 20;
  const Bytes content = sftptest::pattern(size);
  Sessions s(3, content);
  slowDown(*s.peers[0], std::chrono::milliseconds(5));
  Outcome o = readAll(s, {.Path = "/f", .Version = versionOf(size), .Offset = 0, .Length = size, .Streams = 3,
                          .PieceBytes = 1 << 20, .ReorderBytes = 2 << 20, .MinSplitBytes = 128 << 10});
  EXPECT_FALSE(o.Result.Err.has_value()) << (o.Result.Err ? o.Result.Err->Text : "");
  EXPECT_TRUE(o.Out == content);
  EXPECT_GT(o.Result.Splits, 0U);
  EXPECT_LE(o.Result.MostHeldBytes, 2U << 20);
  for (std::size_t i = 0; i < s.handed; ++i) EXPECT_TRUE(s.sessions[i]->reusable()) << "session " << i;
}

// The caller's open file is the first stream: it is read through without another OPEN, left open
// for its owner, and reported spoiled only when its connection failed; streams join it one at a
// time when a growth window is given, and it reads alone when no other session is to be had.
TEST(StreamReader, TheCallersOpenFileIsTheFirstStream) {
  struct Case {
    const char* name;
    std::size_t extra;        // sessions beside the caller's
    std::optional<int> dies;  // READ at which the caller's connection breaks
    std::optional<std::chrono::milliseconds> growth;
  };
  const Case cases[] = {
      {"with two more at once", 2, std::nullopt, std::nullopt},
      {"alone: no session to be had", 0, std::nullopt, std::chrono::milliseconds(1)},
      {"streams joining one at a time", 3, std::nullopt, std::chrono::milliseconds(1)},
      {"its connection dies, another takes over", 1, 4, std::chrono::milliseconds(1)},
  };
  const std::size_t size = 1 << 20;
  const Bytes content = sftptest::pattern(size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions own(1, content), s(c.extra, content);
    for (auto& p : own.peers) p->maxData = 4096;
    if (c.dies) dieAtRead(*own.peers[0], *c.dies);
    auto hold = own.sessions[0]->hold();
    auto handle = hold.client().open("/f");
    ASSERT_TRUE(handle.has_value());
    remote::StreamedRead read{.Path = "/f", .Version = versionOf(size), .Offset = 0, .Length = size,
                              .Streams = c.extra + 1, .PieceBytes = 64 << 10, .ReorderBytes = 256 << 10,
                              .First = remote::OpenStream{.Client = &hold.client(), .Handle = *handle}};
    if (c.growth) read.Growth = *c.growth;
    Outcome o = readAll(s, read);
    EXPECT_FALSE(o.Result.Err.has_value()) << (o.Result.Err ? o.Result.Err->Text : "");
    EXPECT_TRUE(o.Out == content);
    EXPECT_EQ(o.Result.FirstSpoiled, c.dies.has_value());
    EXPECT_LE(o.Result.StreamsUsed, c.extra + 1);
    std::size_t opens = 0;
    for (const auto& r : own.peers[0]->requests) opens += r.Type == sftp::SSH_FXP_OPEN ? 1 : 0;
    EXPECT_EQ(opens, 1U) << "the caller's file was opened again";
    if (!c.dies) {
      EXPECT_TRUE(hold.client().closeHandle(*handle).has_value()) << "the caller's file was closed";
    }
  }
}

}  // namespace
