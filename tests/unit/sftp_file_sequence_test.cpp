#include "sftp/file_sequence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sftp/client.h"
#include "sftp/same_file.h"
#include "sftp_fake_peer.h"

namespace {

using namespace std::chrono_literals;
using sftptest::Bytes;
using sftptest::FakePeer;

// A file as the sequence is told of it, and what the server really holds.
struct Listed {
  std::string Path;
  std::uint64_t Size;       // the listed size the sequence reads
  std::optional<Bytes> Held;  // none: the server has no such file
};

// What a caller gets for one file: the error of next(), or the bytes and error of copy().
struct Outcome {
  std::optional<std::string> OpenError;
  // Holds the bytes delivered before a failure too, so it can be non-empty alongside CopyError.
  Bytes Data;
  std::optional<std::string> CopyError;
};

class FileSequenceTest : public testing::Test {
 protected:
  std::vector<Outcome> readAll(const std::vector<Listed>& files, sftp::FileSequence::Limits limits = {},
                               bool checked = false) {
    for (const Listed& f : files) {
      if (f.Held) peer_.files[f.Path] = {*f.Held, sftptest::regularFileAttrs(f.Held->size())};
    }
    auto started = sftp::Client::start(peer_);
    EXPECT_TRUE(started.has_value());
    client_ = std::move(*started);
    sftp::FileSequence sequence(
        *client_, files.size(), [&](std::size_t i) { return sftp::SequenceFile{files[i].Path, files[i].Size}; },
        limits, checked);
    std::vector<Outcome> out;
    while (auto opened = sequence.next()) {
      EXPECT_EQ(opened->Index, out.size());
      Outcome& o = out.emplace_back();
      if (opened->Err) {
        o.OpenError = opened->Err->Text;
        continue;
      }
      auto copied = sequence.copy([&](std::span<const std::byte> b) -> Result<void> {
        o.Data.insert(o.Data.end(), b.begin(), b.end());
        return {};
      });
      EXPECT_EQ(copied.Count, o.Data.size());
      if (copied.Err) o.CopyError = copied.Err->Text;
    }
    finished_ = sequence.finished();
    return out;
  }

  FakePeer peer_;
  // Declared after peer_ so that it is destroyed first, while the transport it was started on
  // still exists.
  std::unique_ptr<sftp::Client> client_;
  bool finished_ = false;
};

TEST_F(FileSequenceTest, ReadsEachFileExactlyItsListedSizeAndReportsWhatCannotBeRead) {
  const Bytes big = sftptest::pattern(100000);
  const std::vector<Listed> files = {
      {"/empty", 0, Bytes{}},
      {"/one", 1, sftptest::pattern(1)},
      {"/piece", 32768, sftptest::pattern(32768)},
      {"/missing", 10, std::nullopt},
      {"/piece+1", 32769, sftptest::pattern(32769)},
      {"/big", 100000, big},
      {"/shrunk", 50000, sftptest::pattern(10)},
      {"/grown", 40000, big},
      {"/emptied", 100, Bytes{}},
      {"/last", 5, sftptest::pattern(5)},
  };
  const std::vector<Outcome> got = readAll(files);
  ASSERT_EQ(got.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].Path);
    const Outcome& o = got[i];
    if (files[i].Path == "/missing") {
      EXPECT_EQ(o.OpenError, "file does not exist");
    } else if (files[i].Path == "/emptied") {
      // The OPEN succeeds here and the very first read finds the end, so next() reports the error,
      // whereas /shrunk yields 10 bytes first and fails in copy(). The handle was opened all the
      // same, so it counts among the 9 CLOSE requests expected for 10 files.
      EXPECT_EQ(o.OpenError, "the file ended after 0 of its 100 bytes");
    } else if (files[i].Path == "/shrunk") {
      EXPECT_EQ(o.Data, sftptest::pattern(10));
      EXPECT_EQ(o.CopyError, "the file ended after 10 of its 50000 bytes");
    } else {
      EXPECT_FALSE(o.OpenError.has_value());
      // The streamed operand is evaluated only when the expectation fails, which is when CopyError
      // has a value to dereference.
      EXPECT_FALSE(o.CopyError.has_value()) << *o.CopyError;
      EXPECT_TRUE(o.Data == Bytes(files[i].Held->begin(), files[i].Held->begin() + files[i].Size));
    }
  }
  EXPECT_TRUE(finished_);
  // Every handle is closed: one CLOSE per file that opened.
  EXPECT_EQ(peer_.count(sftp::SSH_FXP_CLOSE), files.size() - 1);
  EXPECT_TRUE(client_->settle());
  EXPECT_TRUE(client_->idle());
}

TEST_F(FileSequenceTest, ManySmallFilesShareRoundTripsAndStayWithinTheBudget) {
  struct Case {
    std::size_t Files;
    std::size_t Size;
    sftp::FileSequence::Limits Limits;
    std::size_t MostRoundTrips;
    bool Checked = false;
  };
  const Case cases[] = {
      // Three round trips a file (OPEN, READ, CLOSE) would be 600; 65 files share two.
      {200, 100, {}, 8},
      // Checked, the REALPATHs of a batch share one more, and the FSTATs wait for the OPENs.
      {200, 100, {}, 14, true},
      // The lookahead and the bytes in flight are bounds, not only hints.
      {20, 4 * 32768, {.Lookahead = 2, .PrefetchBytes = 3 * 32768, .LongLinkPrefetchBytes = 3 * 32768}, 100},
  };
  for (const Case& c : cases) {
    peer_ = FakePeer{};
    std::vector<Listed> files;
    for (std::size_t i = 0; i < c.Files; ++i) {
      files.push_back({"/f" + std::to_string(i), c.Size, sftptest::pattern(c.Size + i)});
    }
    const std::vector<Outcome> got = readAll(files, c.Limits, c.Checked);
    ASSERT_EQ(got.size(), c.Files);
    for (std::size_t i = 0; i < c.Files; ++i) {
      EXPECT_TRUE(got[i].Data == sftptest::pattern(c.Size)) << i;
    }
    EXPECT_LE(peer_.roundTrips, c.MostRoundTrips) << c.Checked;
    // The checks cost nothing where they do not apply.
    for (const std::uint8_t type : {sftp::SSH_FXP_LSTAT, sftp::SSH_FXP_FSTAT}) {
      EXPECT_EQ(peer_.count(type), c.Checked ? c.Files : 0) << int(type);
    }
    EXPECT_EQ(peer_.count(sftp::SSH_FXP_REALPATH), c.Checked ? c.Files * (1 + sftp::kRealPathsAroundOpen) : 0);
    EXPECT_TRUE(finished_);
    // Reads of whole pieces: their count bounds the bytes asked for.
    if (c.Size % 32768 == 0) {
      EXPECT_LE(peer_.maxReadsOutstanding * 32768, c.Limits.PrefetchBytes);
    }
  }
}

TEST_F(FileSequenceTest, OverALongRoundTripMoreIsInFlightAndTheStreamReadsAsFar) {
  const sftp::FileSequence::Limits limits{.Lookahead = 4, .PrefetchBytes = 2 * 32768,
                                          .LongLinkPrefetchBytes = 8 * 32768};
  for (const bool longLink : {false, true}) {
    peer_ = FakePeer{};
    peer_.files["/big"] = {sftptest::pattern(20 * 32768), sftptest::regularFileAttrs(20 * 32768)};
    auto started = sftp::Client::start(peer_);
    ASSERT_TRUE(started.has_value());
    client_ = std::move(*started);
    // The round trip the client goes by is that of its requests so far: a STAT here.
    peer_.intercept = [longLink](FakePeer&, const sftptest::Request& r) {
      // Only the STAT is delayed. Returning false afterwards leaves the answer to the peer itself.
      if (longLink && r.Type == sftp::SSH_FXP_STAT) std::this_thread::sleep_for(sftp::kLongRoundTrip + 2ms);
      return false;
    };
    ASSERT_TRUE(client_->stat("/big").has_value());
    Bytes data;
    {
      // The inner scope destroys the sequence before the last check, which expects the usual read
      // size again.
      sftp::FileSequence sequence(*client_, 1, [](std::size_t) { return sftp::SequenceFile{"/big", 20 * 32768}; },
                                  limits);
      ASSERT_FALSE(sequence.next()->Err.has_value());
      EXPECT_FALSE(sequence
                       .copy([&](std::span<const std::byte> b) -> Result<void> {
                         data.insert(data.end(), b.begin(), b.end());
                         return {};
                       })
                       .Err.has_value());
    }
    EXPECT_TRUE(data == sftptest::pattern(20 * 32768)) << longLink;
    EXPECT_EQ(peer_.maxReadsOutstanding, longLink ? 8u : 2u);
    const std::size_t usualRead = sftp::PacketReader::kDefaultReadSize + 2 * 32768;
    if (longLink) {
      EXPECT_GE(peer_.largestRead, 8u * 32768);
    } else {
      EXPECT_LE(peer_.largestRead, usualRead);
    }
    // Afterwards the stream reads as usual again.
    peer_.largestRead = 0;
    EXPECT_EQ(client_->realPath(".").value_or("failed"), "/home/tester");
    EXPECT_LE(peer_.largestRead, usualRead);
  }
}

// A writer of the folder swaps a file with a link to one outside at each step of the check: no
// byte of the outside file is handed out, and the files around are read as usual.
TEST_F(FileSequenceTest, CheckedEachFileIsResolvedRightBeforeItsOpenAndItsHandleChecked) {
  const Bytes outside = sftptest::pattern(700);
  peer_.files["/out"] = {outside, sftptest::regularFileAttrs(outside.size())};
  peer_.files["/outp/f"] = {outside, sftptest::regularFileAttrs(outside.size())};
  peer_.links["/r/linked"] = "/out";  // a link already when its turn comes
  // A file's REALPATHs are its resolve, then one right before its LSTAT and OPEN, then the ones
  // right behind. Before the Nth request of that type for the path is answered, the link is put
  // there (a target) or taken away (none).
  struct Swap {
    std::string Path;
    std::uint8_t Type;
    int Nth;
    std::string Link;
    std::string Target;
  };
  const std::vector<Swap> swaps = {
      {"/r/atlstat", sftp::SSH_FXP_LSTAT, 1, "/r/atlstat", "/out"},  // seen by the LSTAT alone
      {"/r/atlstat", sftp::SSH_FXP_OPEN, 1, "/r/atlstat", ""},
      {"/r/atopen", sftp::SSH_FXP_OPEN, 1, "/r/atopen", "/out"},  // followed by the OPEN alone
      {"/r/atopen", sftp::SSH_FXP_REALPATH, 3, "/r/atopen", ""},
      {"/r/p/f", sftp::SSH_FXP_LSTAT, 1, "/r/p", "/outp"},  // its folder, from its LSTAT on
  };
  std::map<std::pair<std::string, std::uint8_t>, int> seen;
  peer_.intercept = [&](FakePeer& peer, const sftptest::Request& r) {
    sftp::Reader in(r.Payload);
    const std::string path(r.Type == sftp::SSH_FXP_OPEN ? sftp::parseOpen(in).Path : sftp::parseIdString(in).Value);
    const int nth = ++seen[{path, r.Type}];
    for (const Swap& swap : swaps) {
      if (swap.Path != path || swap.Type != r.Type || swap.Nth != nth) continue;
      if (swap.Target.empty()) {
        peer.links.erase(swap.Link);
      } else {
        peer.links[swap.Link] = swap.Target;
      }
    }
    return false;
  };
  const std::vector<Listed> files = {
      {"/r/a", 100, sftptest::pattern(100)},       {"/r/linked", 100, sftptest::pattern(100)},
      {"/r/atlstat", 100, sftptest::pattern(100)}, {"/r/atopen", 100, sftptest::pattern(100)},
      {"/r/p/f", 100, sftptest::pattern(100)},     {"/r/b", 200, sftptest::pattern(200)},
  };
  const std::vector<Outcome> got = readAll(files, {}, true);
  ASSERT_EQ(got.size(), files.size());
  const std::map<std::string, std::string> refused = {
      {"/r/linked", "it resolves to another path now"},
      {"/r/atlstat", "a symbolic link is there now"},
      {"/r/atopen", "its size differs"},  // the FSTAT shows what the OPEN followed
      // The LSTAT went the same way as the OPEN, so the FSTAT agrees with it: the REALPATHs
      // behind the OPEN show the folder's link.
      {"/r/p/f", "it resolves to another path now"},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].Path);
    if (const auto it = refused.find(files[i].Path); it != refused.end()) {
      EXPECT_EQ(got[i].OpenError, "The file changed while it was opened (" + it->second + "); try again");
      EXPECT_TRUE(got[i].Data.empty());
    } else {
      EXPECT_FALSE(got[i].OpenError.has_value());
      EXPECT_TRUE(got[i].Data == sftptest::pattern(files[i].Size));
    }
  }
  // Each OPEN goes out right behind its path's LSTAT and a REALPATH, with more REALPATHs behind.
  for (std::size_t i = 2; i + 1 < peer_.requests.size(); ++i) {
    if (peer_.requests[i].Type != sftp::SSH_FXP_OPEN) continue;
    EXPECT_EQ(peer_.requests[i - 1].Type, sftp::SSH_FXP_LSTAT);
    EXPECT_EQ(peer_.requests[i - 2].Type, sftp::SSH_FXP_REALPATH);
    EXPECT_EQ(peer_.requests[i + 1].Type, sftp::SSH_FXP_REALPATH);
  }
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(client_->settle());
  EXPECT_TRUE(client_->idle());
}

TEST_F(FileSequenceTest, ShortRepliesAreFollowedToTheEnd) {
  // Each reply carries at most 1000 bytes, so /b needs at least 70 of them and the rest of every
  // short piece must be asked for again. The server holds one byte more of /b than listed, and
  // that byte must not be delivered.
  peer_.maxData = 1000;
  const std::vector<Listed> files = {
      {"/a", 5000, sftptest::pattern(5000)},
      {"/b", 70000, sftptest::pattern(70001)},
      {"/c", 3, sftptest::pattern(3)},
  };
  const std::vector<Outcome> got = readAll(files);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(got[i].CopyError.has_value()) << i;
    EXPECT_TRUE(got[i].Data == sftptest::pattern(files[i].Size)) << i;
  }
  EXPECT_TRUE(finished_);
}

TEST_F(FileSequenceTest, ALostConnectionEndsTheSequence) {
  peer_.intercept = [](FakePeer& peer, const sftptest::Request& r) {
    if (r.Type != sftp::SSH_FXP_READ) return false;
    sftp::Reader in(r.Payload);
    // Only a file longer than one piece is read past offset 0, so /b triggers this and /a does
    // not. Replies already queued still reach the client, but the answer to this READ is dropped,
    // since the peer sends nothing after hanging up.
    if (sftp::parseRead(in).Offset > 0) peer.hangUp();
    return false;
  };
  const std::vector<Listed> files = {{"/a", 100, sftptest::pattern(100)}, {"/b", 200000, sftptest::pattern(200000)}};
  const std::vector<Outcome> got = readAll(files);
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got[0].Data == sftptest::pattern(100));
  // Accepts the loss from either copy() or next(). If neither reported one, the empty string fails
  // the comparison.
  EXPECT_EQ(got[1].CopyError.value_or(got[1].OpenError.value_or("")), "connection lost");
  EXPECT_FALSE(client_->idle());
}

TEST_F(FileSequenceTest, AFileNotCopiedIsPassedOverAndClosed) {
  peer_.files["/a"] = {sftptest::pattern(100), sftptest::regularFileAttrs(100)};
  peer_.files["/b"] = {sftptest::pattern(200), sftptest::regularFileAttrs(200)};
  auto client = sftp::Client::start(peer_);
  ASSERT_TRUE(client.has_value());
  // The held content stays unset because readAll() is not used and the peer was filled directly
  // above.
  const std::vector<Listed> files = {{"/a", 100, {}}, {"/b", 200, {}}};
  {
    sftp::FileSequence sequence(**client, 2,
                                [&](std::size_t i) { return sftp::SequenceFile{files[i].Path, files[i].Size}; });
    ASSERT_TRUE(sequence.next().has_value());
    // Calling next() again without copy() skips /a. The 200 bytes compared below show that nothing
    // of /a ends up in the copy of /b.
    ASSERT_EQ(sequence.next()->Index, 1u);
    Bytes data;
    auto copied = sequence.copy([&](std::span<const std::byte> b) -> Result<void> {
      data.insert(data.end(), b.begin(), b.end());
      return {};
    });
    EXPECT_FALSE(copied.Err.has_value());
    EXPECT_TRUE(data == sftptest::pattern(200));
    EXPECT_FALSE(sequence.next().has_value());
    EXPECT_TRUE(sequence.finished());
  }
  // Both handles must be closed, including that of the file that was never copied.
  EXPECT_EQ(peer_.count(sftp::SSH_FXP_CLOSE), 2u);
  EXPECT_TRUE((*client)->settle());
  EXPECT_TRUE((*client)->idle());
}

}  // namespace
