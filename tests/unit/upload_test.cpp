// The temporary-then-rename upload against a fake peer: how it takes the target's place with and
// without the server's extensions, and that nothing but the target is left behind.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "remote/upload.h"
#include "remote/write_error.h"
#include "peer_transport.h"
#include "sftp_fake_peer.h"

namespace {

using sftptest::Bytes;
using sftptest::FakePeer;

using sftptest::PeerTransport;

// An input that hands out data in pieces of at most piece bytes, then fails at the end when failAtEnd is set.
sftp::Input inputOf(const Bytes& data, std::size_t piece = 10'000, bool failAtEnd = false) {
  auto at = std::make_shared<std::size_t>(0);
  return [&data, piece, failAtEnd, at](std::span<std::byte> out) -> Result<std::size_t> {
    if (*at == data.size() && failAtEnd) return fail("the client went away");
    const std::size_t n = std::min({out.size(), piece, data.size() - *at});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(*at), n, out.begin());
    *at += n;
    return n;
  };
}

struct Server {
  FakePeer peer;
  std::unique_ptr<remote::SftpSession> session;

  explicit Server(std::vector<std::string> offers = {}) {
    for (auto& name : offers) peer.extensions.push_back({.Name = std::move(name), .Data = "1"});
    peer.dirs["/srv"] = {};
    auto started = remote::SftpSession::start(std::make_unique<PeerTransport>(peer));
    EXPECT_TRUE(started) << started.error().Text;
    session = std::move(*started);
  }
  remote::WriteTarget target(const std::string& name) {
    auto t = session->resolveForWrite("/srv/" + name);
    EXPECT_TRUE(t) << t.error().Text;
    return *t;
  }
  // Paths under /srv whose names start with the temporary prefix.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& [path, file] : peer.files) {
      if (path.starts_with("/srv/" + std::string(remote::kUploadPrefix))) found.push_back(path);
    }
    return found;
  }
};

TEST(Upload, TakesTheTargetsPlaceByWhatTheServerOffers) {
  struct Case {
    const char* What;
    std::vector<std::string> Offers;
    bool TargetThere;
    remote::Placement Placement;
    bool Landed;
    std::size_t Removes;  // REMOVEs sent: of the target where no rename replaces
  };
  const Case cases[] = {
      {"posix-rename replaces", {std::string(sftp::kPosixRename)}, true, remote::Placement::Replace, true, 0},
      {"remove, then rename", {}, true, remote::Placement::Replace, true, 1},
      {"rename to a free name", {}, false, remote::Placement::Replace, true, 0},
      {"must not exist, and nothing is there", {std::string(sftp::kPosixRename)}, false,
       remote::Placement::MustNotExist, true, 0},
      {"must not exist, and a file is there", {std::string(sftp::kPosixRename)}, true,
       remote::Placement::MustNotExist, false, 1},  // the REMOVE of the temporary file
  };
  const Bytes old = sftptest::bytesOf("old");
  const Bytes data = sftptest::pattern(300'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Server server(c.Offers);
    if (c.TargetThere) server.peer.files["/srv/t"] = {.Content = old, .Attrs = sftptest::regularFileAttrs(3)};
    auto upload = remote::Upload::create(*server.session, server.target("t"));
    ASSERT_TRUE(upload) << upload.error().Text;
    const sftp::WriteResult written = upload->append(inputOf(data));
    ASSERT_FALSE(written.Err) << written.Err->Text;
    EXPECT_EQ(written.Count, data.size());
    EXPECT_EQ(upload->size(), data.size());
    auto finished = upload->finish(c.Placement);
    EXPECT_EQ(finished.has_value(), c.Landed);
    if (finished) {
      EXPECT_EQ(finished->Name, "t");  // the file as it landed, named by the target
      EXPECT_EQ(finished->Size, static_cast<std::int64_t>(data.size()));
    } else {
      EXPECT_EQ(remote::faultOf(finished.error()), remote::WriteFault::Exists) << finished.error().Text;
    }
    EXPECT_EQ(server.peer.files["/srv/t"].Content, c.Landed ? data : old);
    EXPECT_EQ(server.peer.count(sftp::SSH_FXP_REMOVE), c.Removes);
    EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(server.session->reusable());
  }
}

TEST(Upload, AServerThatCannotStatTheHandleStillGetsTheFile) {
  Server server({std::string(sftp::kPosixRename)});
  server.peer.intercept = [](FakePeer& peer, const sftptest::Request& r) {
    if (r.Type != sftp::SSH_FXP_FSTAT) return false;
    peer.status(r, sftp::SSH_FX_OP_UNSUPPORTED, "Unsupported");
    return true;
  };
  auto upload = remote::Upload::create(*server.session, server.target("t"));
  ASSERT_TRUE(upload);
  ASSERT_FALSE(upload->append(inputOf(sftptest::bytesOf("hello"))).Err);
  auto landed = upload->finish(remote::Placement::Replace);
  ASSERT_TRUE(landed) << landed.error().Text;
  EXPECT_EQ(landed->Size, 5);
  EXPECT_FALSE(landed->HasMtime);
  EXPECT_EQ(server.peer.files["/srv/t"].Content, sftptest::bytesOf("hello"));
}

TEST(Upload, AFolderAtTheTargetIsNeverReplaced) {
  for (const bool posix : {true, false}) {
    SCOPED_TRACE(posix ? "posix-rename" : "rename");
    Server server(posix ? std::vector<std::string>{std::string(sftp::kPosixRename)} : std::vector<std::string>{});
    auto target = server.target("d");
    server.peer.dirs["/srv/d"] = {};  // made after the target was resolved
    auto upload = remote::Upload::create(*server.session, target);
    ASSERT_TRUE(upload);
    ASSERT_FALSE(upload->append(inputOf(sftptest::bytesOf("x"))).Err);
    auto finished = upload->finish(remote::Placement::Replace);
    ASSERT_FALSE(finished);
    EXPECT_EQ(remote::faultOf(finished.error()), remote::WriteFault::Exists) << finished.error().Text;
    EXPECT_TRUE(server.peer.dirs.contains("/srv/d"));
    EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
  }
}

TEST(Upload, SyncsWhenOfferedAndLendsAReplacedFilesPermissions) {
  Server server({std::string(sftp::kFsync), std::string(sftp::kPosixRename)});
  sftp::Attributes secret = sftptest::regularFileAttrs(3);
  secret.Permissions = 0100600;
  server.peer.files["/srv/t"] = {.Content = sftptest::bytesOf("old"), .Attrs = secret};
  auto upload = remote::Upload::create(*server.session, server.target("t"));
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->finish(remote::Placement::Replace));
  EXPECT_EQ(server.peer.fsyncs, 1U);
  for (const sftptest::Request& r : server.peer.requests) {
    if (r.Type != sftp::SSH_FXP_OPEN) continue;
    sftp::Reader in(r.Payload);
    const sftp::OpenRequest open = sftp::parseOpen(in);
    EXPECT_EQ(open.PFlags, sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT | sftp::SSH_FXF_EXCL);
    EXPECT_EQ(open.Attrs.Permissions, 0600U);
    EXPECT_TRUE(std::string_view(open.Path).starts_with("/srv/.vantorel-upload-")) << open.Path;
  }
  EXPECT_TRUE(server.peer.files["/srv/t"].Content.empty());
}

TEST(Upload, AFailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  const Bytes data = sftptest::pattern(200'000);
  struct Case {
    const char* What;
    std::uint64_t RefuseAfter;
    bool InputFails;
    bool SessionReusable;
  };
  const Case cases[] = {
      {"the server refuses a WRITE part-way", 100'000, false, true},
      {"the client goes before the end", UINT64_MAX, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Server server({std::string(sftp::kPosixRename)});
    server.peer.refuseWriteAfter = c.RefuseAfter;
    server.peer.files["/srv/t"] = {.Content = sftptest::bytesOf("old"), .Attrs = sftptest::regularFileAttrs(3)};
    {
      auto upload = remote::Upload::create(*server.session, server.target("t"));
      ASSERT_TRUE(upload);
      const sftp::WriteResult written = upload->append(inputOf(data, 10'000, c.InputFails));
      ASSERT_TRUE(written.Err);
      EXPECT_EQ(upload->size(), written.Count);
      EXPECT_LE(written.Count, std::min<std::uint64_t>(c.RefuseAfter, data.size()));
    }  // given up: the upload goes without being finished
    EXPECT_EQ(server.peer.files["/srv/t"].Content, sftptest::bytesOf("old"));
    EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
    EXPECT_EQ(server.session->reusable(), c.SessionReusable);
  }
}

TEST(Upload, KeptUploadsGoOnWhereTheyStopped) {
  Server server({std::string(sftp::kPosixRename)});
  const Bytes data = sftptest::pattern(150'000);
  const Bytes first(data.begin(), data.begin() + 70'000);
  const Bytes rest(data.begin() + 70'000, data.end());
  const remote::WriteTarget target = server.target("t");
  std::string id;
  {
    auto upload = remote::Upload::create(*server.session, target);
    ASSERT_TRUE(upload);
    id = upload->id();
    ASSERT_FALSE(upload->append(inputOf(first)).Err);
    ASSERT_TRUE(upload->keep());
  }
  EXPECT_TRUE(remote::isUploadId(id)) << id;
  EXPECT_EQ(remote::uploadedSize(*server.session, target, id), first.size());
  auto again = remote::Upload::reopen(*server.session, target, id);
  ASSERT_TRUE(again) << again.error().Text;
  EXPECT_EQ(again->size(), first.size());
  ASSERT_FALSE(again->append(inputOf(rest)).Err);
  ASSERT_TRUE(again->finish(remote::Placement::Replace));
  EXPECT_EQ(server.peer.files["/srv/t"].Content, data);
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(server.session->reusable());

  // Gone, or never one of ours: nothing is opened.
  auto gone = remote::Upload::reopen(*server.session, target, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(remote::faultOf(gone.error()), remote::WriteFault::NoSuchFile) << gone.error().Text;
  EXPECT_EQ(remote::Upload::reopen(*server.session, target, "../../etc/passwd").error().Kind, ErrorKind::Denied);
  EXPECT_EQ(remote::removeUpload(*server.session, target, "0123456789ABCDEF").error().Kind, ErrorKind::Denied);
}

TEST(Upload, ALinkAtATemporaryNameIsNeitherWrittenThroughNorRemoved) {
  Server server;
  server.peer.files["/etc/passwd"] = {.Content = sftptest::bytesOf("root"), .Attrs = sftptest::regularFileAttrs(4)};
  const remote::WriteTarget target = server.target("t");
  const std::string id = "0123456789abcdef";
  server.peer.links["/srv/" + remote::temporaryName(id, "t")] = "/etc/passwd";
  EXPECT_EQ(remote::Upload::reopen(*server.session, target, id).error().Kind, ErrorKind::Changed);
  EXPECT_EQ(remote::removeUpload(*server.session, target, id).error().Kind, ErrorKind::Changed);
  EXPECT_EQ(remote::uploadedSize(*server.session, target, id).error().Kind, ErrorKind::Changed);
  EXPECT_EQ(server.peer.count(sftp::SSH_FXP_OPEN), 0U);
  EXPECT_EQ(server.peer.count(sftp::SSH_FXP_REMOVE), 0U);
}

TEST(Upload, TemporaryNamesStayWithinOneNamesLength) {
  const std::string id = "0123456789abcdef";
  EXPECT_EQ(remote::temporaryName(id, "report.pdf"), ".vantorel-upload-0123456789abcdef-report.pdf");
  const std::string longName(300, 'a');
  EXPECT_EQ(remote::temporaryName(id, longName).size(), remote::kMaxNameBytes);
  // A cut never splits a UTF-8 sequence: 'e' with an acute accent is two bytes.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  const std::string cut = remote::temporaryName(id, accents);
  EXPECT_EQ(cut.size(), remote::kMaxNameBytes - 1);
  EXPECT_EQ(static_cast<unsigned char>(cut.back()), 0xA9);
  EXPECT_FALSE(remote::isUploadId("0123456789abcde"));
  EXPECT_FALSE(remote::isUploadId("0123456789abcdeg"));
  EXPECT_NE(remote::newUploadId(), remote::newUploadId());
}

}  // namespace
