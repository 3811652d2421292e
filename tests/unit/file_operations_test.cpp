// The file operations against a fake peer: a file copied by copy-data or streamed whatever size of
// reply the server picks (and synced where it can be), a failed copy that leaves nothing, and removals in batches that stop at
// the first refusal with every answer taken.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "remote/file_operations.h"
#include "peer_transport.h"
#include "sftp_fake_peer.h"

namespace {

using sftptest::Bytes;
using sftptest::FakePeer;

using sftptest::PeerTransport;

struct Server {
  FakePeer peer;
  std::unique_ptr<remote::SftpSession> session;

  explicit Server(std::vector<std::string> offers = {}) {
    for (auto& name : offers) peer.extensions.push_back({.Name = std::move(name), .Data = "1"});
    peer.dirs["/srv"] = {};
  }
  void start() {
    auto started = remote::SftpSession::start(std::make_unique<PeerTransport>(peer));
    ASSERT_TRUE(started) << started.error().Text;
    session = std::move(*started);
  }
  void put(const std::string& path, Bytes content) {
    peer.files[path] = sftptest::FakeFile{.Content = content, .Attrs = sftptest::regularFileAttrs(content.size())};
  }
  // The permission bits the last OPEN that creates asked for; none when it sent none.
  std::optional<std::uint32_t> createdMode() const {
    std::optional<std::uint32_t> mode;
    for (const auto& r : peer.requests) {
      if (r.Type != sftp::SSH_FXP_OPEN) continue;
      sftp::Reader in(r.Payload);
      const sftp::OpenRequest open = sftp::parseOpen(in);
      if ((open.PFlags & sftp::SSH_FXF_CREAT) == 0) continue;
      mode = open.Attrs.has(sftp::SSH_FILEXFER_ATTR_PERMISSIONS) ? std::optional(open.Attrs.Permissions) : std::nullopt;
    }
    return mode;
  }
  std::size_t requestsOf(std::uint8_t type) const {
    return static_cast<std::size_t>(std::ranges::count_if(peer.requests, [&](const auto& r) { return r.Type == type; }));
  }
};

TEST(FileOperations, CopiesAFileByCopyDataOrStreamedWhateverTheReplySizes) {
  struct Case {
    const char* What;
    bool CopyData;
    bool Fsync;
    std::size_t MaxData;  // the most one DATA reply carries
  };
  const Case cases[] = {
      {"copy-data and fsync offered", true, true, 32768},
      {"streamed", false, false, 32768},
      {"streamed, short DATA replies, fsync offered", false, true, 1000},
  };
  // Around one READ, one WRITE and the copy's buffer.
  const std::size_t sizes[] = {0, 1, 32769, remote::kCopyBufferBytes, remote::kCopyBufferBytes + 1,
                               2 * remote::kCopyBufferBytes + 7};
  for (const Case& c : cases) {
    for (const std::size_t size : sizes) {
      // The source's permission bits, or none where the listing gave none.
      const std::optional<std::uint32_t> mode = size % 2 == 0 ? std::optional<std::uint32_t>(0100640) : std::nullopt;
      SCOPED_TRACE(std::string(c.What) + ", " + std::to_string(size) + " bytes");
      std::vector<std::string> offers;
      if (c.CopyData) offers.emplace_back(sftp::kCopyData);
      if (c.Fsync) offers.emplace_back(sftp::kFsync);
      Server server(offers);
      server.peer.maxData = c.MaxData;
      server.put("/srv/from", sftptest::pattern(size));
      server.start();
      const remote::FileCopy copy = remote::copyFile(*server.session, "/srv/from", "/srv/to", mode);
      ASSERT_FALSE(copy.Err) << copy.Err->Text;
      EXPECT_EQ(copy.Bytes, size);
      EXPECT_EQ(copy.ServerSide, c.CopyData);
      ASSERT_TRUE(server.peer.files.contains("/srv/to"));
      EXPECT_EQ(server.peer.files["/srv/to"].Content, sftptest::pattern(size));
      EXPECT_EQ(server.requestsOf(sftp::SSH_FXP_READ) == 0, c.CopyData);
      EXPECT_EQ(server.peer.fsyncs, c.Fsync ? 1u : 0u);
      EXPECT_EQ(server.createdMode(), mode ? std::optional<std::uint32_t>(0640) : std::nullopt);
      EXPECT_TRUE(server.session->reusable());
    }
  }
}

TEST(FileOperations, ACopyNeverReplacesAndAFailedOneLeavesNothing) {
  Server server;
  server.put("/srv/from", sftptest::pattern(1'000'000));
  server.put("/srv/there", sftptest::bytesOf("keep"));
  server.peer.refuseWriteAfter = 300'000;
  server.start();
  remote::FileCopy copy = remote::copyFile(*server.session, "/srv/from", "/srv/there", 0644);
  ASSERT_TRUE(copy.Err);
  EXPECT_EQ(server.peer.files["/srv/there"].Content, sftptest::bytesOf("keep"));
  copy = remote::copyFile(*server.session, "/srv/from", "/srv/to", 0644);
  ASSERT_TRUE(copy.Err);
  EXPECT_NE(copy.Err->Text.find("disk full"), std::string::npos) << copy.Err->Text;
  EXPECT_EQ(copy.Bytes, 0u);
  EXPECT_FALSE(server.peer.files.contains("/srv/to"));
  EXPECT_TRUE(server.session->reusable());  // every WRITE's answer was taken
}

TEST(FileOperations, RemovesInBatchesAndStopsAtTheFirstRefusal) {
  Server server;
  std::vector<remote::Removal> removals;
  for (int i = 0; i < 150; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "/srv/f%03d", i);
    if (i != 5) server.put(path, sftptest::bytesOf("x"));  // one already gone: no failure
    removals.push_back({.Path = path, .Folder = false});
  }
  server.peer.dirs["/srv/empty"] = {};
  removals.insert(removals.begin() + 10, {.Path = "/srv/empty", .Folder = true});
  server.peer.intercept = [](FakePeer& peer, const sftptest::Request& r) {
    if (r.Type != sftp::SSH_FXP_REMOVE) return false;
    sftp::Reader in(r.Payload);
    if (sftp::parseIdString(in).Value != "/srv/f100") return false;
    peer.send(sftp::encodeStatus({.Id = r.Id, .Code = sftp::SSH_FX_PERMISSION_DENIED, .Message = "no", .Language = ""}),
              &r);
    return true;
  };
  server.start();
  const remote::Removed removed = remote::removeEntries(*server.session, removals);
  ASSERT_TRUE(removed.Err);
  EXPECT_EQ(removed.Err->Code, sftp::SSH_FX_PERMISSION_DENIED);
  EXPECT_EQ(removals[removed.FailedAt].Path, "/srv/f100");
  // The first two batches went but for the refused one; the third was never sent.
  EXPECT_EQ(removed.Count, 2 * remote::kRemovalBatch - 1);
  EXPECT_EQ(server.requestsOf(sftp::SSH_FXP_REMOVE) + server.requestsOf(sftp::SSH_FXP_RMDIR),
            2 * remote::kRemovalBatch);
  EXPECT_FALSE(server.peer.dirs.contains("/srv/empty"));
  EXPECT_TRUE(server.peer.files.contains("/srv/f100"));
  EXPECT_TRUE(server.peer.files.contains("/srv/f149"));
  EXPECT_FALSE(server.peer.files.contains("/srv/f099"));
  EXPECT_TRUE(server.session->reusable());
}

}  // namespace
