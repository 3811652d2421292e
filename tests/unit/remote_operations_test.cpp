#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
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

TEST_F(RemoteOperations, ASmallDirectoryTakesTwoRoundTripsAndTheCloseIsNotWaitedFor) {
  {
    peer_.dirs["/s"] = {{name("one", sizeOnly(1))}};
    start();
    auto listing = remote::readDirectory(*client_, "/s");
    ASSERT_EQ(listing.Entries.size(), 1u);
    std::vector<std::uint8_t> types;
    for (const auto& r : peer_.requests) types.push_back(r.Type);
    // The names and the end come back from one write of two READDIRs.
    EXPECT_EQ(types, (std::vector<std::uint8_t>{sftp::SSH_FXP_INIT, sftp::SSH_FXP_OPENDIR, sftp::SSH_FXP_READDIR,
                                                sftp::SSH_FXP_READDIR, sftp::SSH_FXP_CLOSE}));
    // The CLOSE's answer is still on its way, yet the client may go on at once; the next
    // request takes the answer in and drops it.
    EXPECT_TRUE(client_->idle());
    EXPECT_EQ(client_->unansweredCount(), 1u);
    EXPECT_EQ(client_->realPath(".").value_or("failed"), "/home/tester");
    EXPECT_TRUE(client_->idle());
    EXPECT_EQ(client_->unansweredCount(), 0u);
  }
}

// A checked listing (a confined session's) of a folder that a writer swaps with a link to one
// outside at some step: the outside folder's names never come out, and a listing that nothing
// disturbed waits for the server as often as an unchecked one.
TEST_F(RemoteOperations, ACheckedListingRefusesAFolderSwappedWithALink) {
  enum class Swap { None, AfterFirstLstat, ForTheOpenOnly };
  struct Case {
    const char* What;
    Swap When;
    bool FstatDirs;
    std::optional<std::string> Why;
  };
  const Case cases[] = {
      {"nothing changes", Swap::None, true, std::nullopt},
      {"nothing changes, no FSTAT of folders", Swap::None, false, std::nullopt},
      {"a link from the first LSTAT on", Swap::AfterFirstLstat, true, "a symbolic link is there now"},
      {"a link for the OPENDIR alone", Swap::ForTheOpenOnly, true, "its modification time differs"},
      {"a link for the OPENDIR alone, no FSTAT of folders", Swap::ForTheOpenOnly, false,
       "its modification time differs"},  // the "." entry shows it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    peer_ = FakePeer{};
    peer_.fstatDirs = c.FstatDirs;
    peer_.dirAttrs["/s"] = dirAttrs(1700000000);
    peer_.dirAttrs["/out"] = dirAttrs(1000000000);
    peer_.dirs["/s"] = {{name(".", dirAttrs(1700000000)), name("inside", sizeOnly(1))}};
    peer_.dirs["/out"] = {{name(".", dirAttrs(1000000000)), name("secret", sizeOnly(1))}};
    std::size_t lstats = 0;
    peer_.intercept = [&](FakePeer& peer, const Request& r) {
      if (r.Type == sftp::SSH_FXP_LSTAT && ++lstats == 1 && c.When != Swap::None) {
        peer.send(sftp::encodeAttrs({.Id = r.Id, .Attrs = *peer.attrsOf("/s")}), &r);
        peer.links["/s"] = "/out";
        return true;
      }
      if (r.Type == sftp::SSH_FXP_OPENDIR && c.When == Swap::ForTheOpenOnly) {
        peer.send(sftp::encodeIdString(sftp::SSH_FXP_HANDLE, r.Id, "d/out"), &r);
        peer.links.clear();
        return true;
      }
      return false;
    };
    start();
    const remote::DirectoryListing listing =
        remote::readDirectory(*client_, "/s", remote::kAnyNumberOfEntries, remote::kAnyNumberOfEntries, true);
    if (c.Why) {
      ASSERT_TRUE(listing.Err.has_value());
      EXPECT_EQ(listing.Err->Kind, ErrorKind::Changed);
      EXPECT_EQ(listing.Err->Text, "The folder changed while it was opened (" + *c.Why + "); try again");
      EXPECT_TRUE(listing.Entries.empty());
    } else {
      EXPECT_FALSE(listing.Err.has_value()) << listing.Err->Text;
      ASSERT_EQ(listing.Entries.size(), 1u);
      EXPECT_EQ(listing.Entries[0].Name, "inside");
      EXPECT_EQ(peer_.roundTrips, 2u);  // LSTATs with the OPENDIR; FSTAT with the READDIRs
    }
    EXPECT_TRUE(client_->idle());
  }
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

// Serves a file of pattern bytes under /f, opened for reading, and collects what a copy writes.
class RemoteCopy : public RemoteOperations {
 protected:
  void serve(std::size_t size, sftp::Attributes attrs) {
    peer_ = FakePeer{};
    sink_ = Sink{};
    content_ = sftptest::pattern(size);
    peer_.files["/f"] = {content_, std::move(attrs)};
    start();
    file_ = remote::openForReading(*client_, "/f").value();
  }
  sftp::Output output() {
    return [this](std::span<const std::byte> b) -> Result<void> {
      ++sink_.Calls;
      sink_.Data.insert(sink_.Data.end(), b.begin(), b.end());
      return {};
    };
  }

  struct Sink {
    Bytes Data;
    std::size_t Calls = 0;
  };
  Bytes content_;
  remote::OpenFile file_;
  Sink sink_;
};

TEST_F(RemoteCopy, FileWindowFollowsTheSizeAndTypeThatStatReports) {
  struct Case {
    const char* Name;
    std::size_t Size;
    std::uint32_t Flags;
    std::uint32_t Permissions;
    std::size_t MaxOutstanding;
  };
  using sftp::SSH_FILEXFER_ATTR_PERMISSIONS, sftp::SSH_FILEXFER_ATTR_SIZE;
  constexpr auto kBoth = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS;
  const Case cases[] = {
      {"empty", 0, kBoth, 0100644, 1},
      {"one byte", 1, kBoth, 0100644, 1},
      {"one piece exactly", 32768, kBoth, 0100644, 1},
      {"one byte more: W = 2", 32769, kBoth, 0100644, 3},
      {"10 MiB: W = 64", 10 * 1024 * 1024, kBoth, 0100644, 65},
      {"no permissions", 200000, SSH_FILEXFER_ATTR_SIZE, 0, 1},
      {"not a regular file", 200000, kBoth, 0020644, 1},
      {"no size", 200000, SSH_FILEXFER_ATTR_PERMISSIONS, 0100644, 1},
  };
  for (const auto& c : cases) {
    sftp::Attributes attrs;
    attrs.Flags = c.Flags;
    attrs.Size = c.Size;
    attrs.Permissions = c.Permissions;
    serve(c.Size, attrs);
    auto r = remote::copyFile(*client_, file_, output());
    EXPECT_FALSE(r.Err.has_value()) << c.Name;
    EXPECT_EQ(r.Count, static_cast<std::int64_t>(c.Size)) << c.Name;
    EXPECT_EQ(file_.Offset, static_cast<std::int64_t>(c.Size)) << c.Name;
    EXPECT_TRUE(sink_.Data == content_) << c.Name;
    EXPECT_EQ(peer_.maxReadsOutstanding, c.MaxOutstanding) << c.Name;
    EXPECT_EQ(count(sftp::SSH_FXP_STAT), 1u) << c.Name;
    EXPECT_TRUE(client_->idle()) << c.Name;
  }
}

TEST_F(RemoteCopy, AFailedStatEndsTheCopyBeforeAnyByte) {
  serve(100000, sftptest::regularFileAttrs(100000));
  peer_.intercept = [](FakePeer& p, const Request& r) {
    if (r.Type != sftp::SSH_FXP_STAT) return false;
    p.status(r, sftp::SSH_FX_NO_SUCH_FILE, "gone");  // removed since it was opened
    return true;
  };
  auto r = remote::copyFile(*client_, file_, output());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text, "file does not exist");
  EXPECT_EQ(r.Err->Kind, ErrorKind::Status);
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(file_.Offset, 0);
  EXPECT_EQ(sink_.Calls, 0u);
  EXPECT_EQ(count(sftp::SSH_FXP_READ), 0u);
}

TEST_F(RemoteCopy, RangeWindowFollowsItsLengthAndLeavesTheOffsetAlone) {
  struct Case {
    const char* Name;
    std::int64_t Offset;
    std::int64_t Length;
    std::int64_t Count;
    std::size_t MaxOutstanding;
  };
  constexpr std::int64_t kSize = 4 * 1024 * 1024;
  const Case cases[] = {
      {"one byte", 7, 1, 1, 1},
      {"one piece exactly", 7, 32768, 32768, 1},
      {"two pieces, both at once", 7, 32769, 32769, 2},
      {"the whole file: W = 64", 0, kSize, kSize, 65},
      {"past the end", kSize - 1000, 100000, 1000, 4},
  };
  for (const auto& c : cases) {
    serve(kSize, sftptest::regularFileAttrs(kSize));
    file_.Offset = 5;
    auto r = remote::copyRange(*client_, file_, c.Offset, c.Length, output());
    EXPECT_FALSE(r.Err.has_value()) << c.Name;
    EXPECT_EQ(r.Count, c.Count) << c.Name;
    EXPECT_TRUE(sink_.Data == Bytes(content_.begin() + c.Offset, content_.begin() + c.Offset + c.Count))
        << c.Name;
    EXPECT_EQ(peer_.maxReadsOutstanding, c.MaxOutstanding) << c.Name;
    EXPECT_EQ(count(sftp::SSH_FXP_STAT), 0u) << c.Name;
    EXPECT_EQ(file_.Offset, 5) << c.Name;
    EXPECT_TRUE(client_->idle()) << c.Name;
  }
}

TEST_F(RemoteOperations, OpenOfAMissingFileFails) {
  start();
  auto file = remote::openForReading(*client_, "/nope");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text, "file does not exist");
}

}  // namespace
