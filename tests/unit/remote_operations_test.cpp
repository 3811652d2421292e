#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/operations.h"
#include "sftp/client.h"
#include "sftp/messages.h"
#include "sftp_fake_peer.h"

namespace {

using sftptest::Bytes;
using sftptest::FakePeer;
using sftptest::Request;

sftp::NameEntry name(std::string filename, sftp::Attributes attrs = {}) {
  return {.Filename = std::move(filename), .Longname = "", .Attrs = std::move(attrs)};
}

sftp::Attributes dirAttrs(std::uint32_t mtime) {
  sftp::Attributes a;
  a.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS | sftp::SSH_FILEXFER_ATTR_ACMODTIME;
  a.Permissions = 040755;
  a.Atime = 1;
  a.Mtime = mtime;
  return a;
}

sftp::Attributes sizeOnly(std::uint64_t size) {
  sftp::Attributes a;
  a.Flags = sftp::SSH_FILEXFER_ATTR_SIZE;
  a.Size = size;
  return a;
}

class RemoteOperations : public testing::Test {
 protected:
  void start() {
    auto c = sftp::Client::start(peer_);
    ASSERT_TRUE(c.has_value());
    client_ = std::move(*c);
  }
  std::size_t count(std::uint8_t type) const { return peer_.count(type); }

  FakePeer peer_;
  std::unique_ptr<sftp::Client> client_;
};

TEST_F(RemoteOperations, WorkingDirectoryIsTheRealPathOfDot) {
  start();
  EXPECT_EQ(remote::workingDirectory(*client_).value_or(""), "/home/tester");
  sftp::Reader r(peer_.requests.back().Payload);
  EXPECT_EQ(sftp::parseIdString(r).Value, ".");
}

TEST_F(RemoteOperations, DirectoryReadNamesEntriesAndClosesTheHandle) {
  peer_.dirs["/d"] = {
      {name("."), name(".."), name("sub/", dirAttrs(1700000000)), name("")},
      {},  // an empty page does not end the listing
      {name("a/.."), name("big", sizeOnly(UINT64_MAX)), name("a.csv", sizeOnly(10))},
  };
  start();
  auto listing = remote::readDirectory(*client_, "/d");
  EXPECT_FALSE(listing.Err.has_value());
  ASSERT_EQ(listing.Entries.size(), 5u);
  const auto& e = listing.Entries;
  EXPECT_EQ(e[0].Name, "sub");
  EXPECT_TRUE(e[0].IsDir);
  EXPECT_EQ(e[0].Mtime, 1700000000);
  EXPECT_EQ(e[0].Size, 0);
  EXPECT_EQ(e[1].Name, ".");  // an empty file name
  EXPECT_FALSE(e[1].IsDir);
  EXPECT_EQ(e[1].Mtime, 0);
  EXPECT_EQ(e[2].Name, "..");  // only a name that is exactly ".." is dropped
  EXPECT_EQ(e[3].Name, "big");
  EXPECT_EQ(e[3].Size, -1);
  EXPECT_EQ(e[4].Name, "a.csv");
  EXPECT_EQ(e[4].Size, 10);
  EXPECT_EQ(peer_.requests.back().Type, sftp::SSH_FXP_CLOSE);
  sftp::Reader r(peer_.requests.back().Payload);
  EXPECT_EQ(sftp::parseIdString(r).Value, "d/d");
}

TEST_F(RemoteOperations, DirectoryOfOnlyDotAndDotDotIsEmpty) {
  peer_.dirs["/e"] = {{name("."), name("..")}};
  start();
  auto listing = remote::readDirectory(*client_, "/e");
  EXPECT_FALSE(listing.Err.has_value());
  EXPECT_TRUE(listing.Entries.empty());
}

TEST_F(RemoteOperations, DirectoryReadFailures) {
  struct Case {
    const char* Name;
    // Answers the second READDIR (the first brings one entry); nullptr: no directory at all.
    std::function<void(FakePeer&, const Request&)> SecondPage;
    std::size_t Entries;
    const char* Text;  // nullptr: no error
    std::size_t Closes;
  };
  const Case cases[] = {
      {"missing", nullptr, 0, "file does not exist", 0},
      {"error status keeps entries", [](FakePeer& p, const Request& r) { p.status(r, 4, "Failure"); }, 1,
       R"(sftp: "Failure" (SSH_FX_FAILURE))", 1},
      {"ok status ends quietly", [](FakePeer& p, const Request& r) { p.status(r, 0); }, 1, nullptr, 1},
      {"permission denied", [](FakePeer& p, const Request& r) { p.status(r, 3); }, 1, "permission denied", 1},
      {"malformed attributes drop entries",
       [](FakePeer& p, const Request& r) {
         sftp::Writer w;
         w.beginPacket(sftp::SSH_FXP_NAME);
         w.writeU32(r.Id);
         w.writeU32(1);
         w.writeString("x");
         w.writeString("");
         w.writeU32(sftp::SSH_FILEXFER_ATTR_SIZE);  // the size itself is missing
         p.send(w.finishPacket(), &r);
       },
       0, "packet too short", 1},
      {"wrong type drops entries",
       [](FakePeer& p, const Request& r) { p.send(sftp::encodeAttrs({.Id = r.Id, .Attrs = {}}), &r); }, 0,
       "sftp: unimplemented packet type: got SSH_FXP_ATTRS", 1},
      // The CLOSE cannot go out on a broken connection.
      {"broken connection keeps entries", [](FakePeer& p, const Request&) { p.hangUp(); }, 1,
       "connection lost", 0},
  };
  for (const auto& c : cases) {
    peer_ = FakePeer{};
    if (c.SecondPage) peer_.dirs["/d"] = {{name("kept")}};
    int readdirs = 0;
    peer_.intercept = [&](FakePeer& p, const Request& r) {
      if (r.Type != sftp::SSH_FXP_READDIR || ++readdirs != 2) return false;
      c.SecondPage(p, r);
      return true;
    };
    start();
    auto listing = remote::readDirectory(*client_, "/d");
    EXPECT_EQ(listing.Entries.size(), c.Entries) << c.Name;
    if (c.Text) {
      ASSERT_TRUE(listing.Err.has_value()) << c.Name;
      EXPECT_EQ(listing.Err->Text, c.Text) << c.Name;
    } else {
      EXPECT_FALSE(listing.Err.has_value()) << c.Name;
    }
    EXPECT_EQ(count(sftp::SSH_FXP_CLOSE), c.Closes) << c.Name;
  }
}

TEST_F(RemoteOperations, StatNamesTheEntryByTheLastElementOfThePath) {
  peer_.dirs["/data/in/"] = {};
  peer_.files["/data/f.bin"] = {{}, sizeOnly(UINT64_MAX - 1)};
  start();
  auto dir = remote::statPath(*client_, "/data/in/");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->Name, "in");
  EXPECT_TRUE(dir->IsDir);
  auto file = remote::statPath(*client_, "/data/f.bin");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Name, "f.bin");
  EXPECT_EQ(file->Size, -2);
  EXPECT_FALSE(file->IsDir);  // no permissions sent
  EXPECT_EQ(file->Mtime, 0);
  auto missing = remote::statPath(*client_, "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text, "file does not exist");
}

TEST_F(RemoteOperations, ARemoteFileReadsOnFromItsOffsetUntilClosed) {
  Bytes content = sftptest::pattern(10000);
  peer_.files["/f"] = {content, sftptest::regularFileAttrs(content.size())};
  start();
  auto file = remote::openForReading(*client_, "/f");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->Open);
  EXPECT_EQ(file->Offset, 0);
  EXPECT_EQ(file->Path, "/f");

  Bytes buf(4096);
  auto first = remote::readFile(*client_, *file, buf);
  EXPECT_EQ(first.Count, 4096);
  EXPECT_FALSE(first.Err.has_value());
  EXPECT_EQ(file->Offset, 4096);
  auto second = remote::readFile(*client_, *file, buf);
  EXPECT_EQ(second.Count, 4096);
  EXPECT_TRUE(Bytes(buf.begin(), buf.end()) == Bytes(content.begin() + 4096, content.begin() + 8192));
  auto third = remote::readFile(*client_, *file, buf);
  EXPECT_EQ(third.Count, 10000 - 8192);
  ASSERT_TRUE(third.Err.has_value());
  EXPECT_EQ(third.Err->Text, "EOF");
  EXPECT_EQ(file->Offset, 10000);

  EXPECT_TRUE(remote::closeFile(*client_, *file).has_value());
  EXPECT_FALSE(file->Open);
  std::size_t sent = peer_.requests.size();
  Bytes sink;
  auto output = [&](std::span<const std::byte> b) -> Result<void> {
    sink.insert(sink.end(), b.begin(), b.end());
    return {};
  };
  auto read = remote::readFile(*client_, *file, buf);
  auto copy = remote::copyFile(*client_, *file, output);
  auto close = remote::closeFile(*client_, *file);
  ASSERT_TRUE(read.Err && copy.Err && !close);
  EXPECT_EQ(read.Err->Text, "file already closed");
  EXPECT_EQ(copy.Err->Text, "file already closed");
  EXPECT_EQ(close.error().Text, "file already closed");
  EXPECT_EQ(read.Count + copy.Count, 0);
  EXPECT_EQ(peer_.requests.size(), sent);
}

TEST_F(RemoteOperations, CopyStatsTheOpenedPathAndCopiesFromTheOffset) {
  Bytes content = sftptest::pattern(100000);
  peer_.files["/f"] = {content, sftptest::regularFileAttrs(content.size())};
  start();
  auto file = remote::openForReading(*client_, "/f");
  ASSERT_TRUE(file.has_value());
  Bytes buf(100);
  remote::readFile(*client_, *file, buf);
  Bytes sink;
  auto copied = remote::copyFile(*client_, *file, [&](std::span<const std::byte> b) -> Result<void> {
    sink.insert(sink.end(), b.begin(), b.end());
    return {};
  });
  EXPECT_FALSE(copied.Err.has_value());
  EXPECT_EQ(copied.Count, 99900);
  EXPECT_TRUE(sink == Bytes(content.begin() + 100, content.end()));
  EXPECT_EQ(file->Offset, 100000);
  sftp::Reader r(peer_.requests[3].Payload);  // INIT, OPEN, READ, then STAT
  EXPECT_EQ(peer_.requests[3].Type, sftp::SSH_FXP_STAT);
  EXPECT_EQ(sftp::parseIdString(r).Value, "/f");
}

TEST_F(RemoteOperations, OpenOfAMissingFileFails) {
  start();
  auto file = remote::openForReading(*client_, "/nope");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text, "file does not exist");
}

}  // namespace
