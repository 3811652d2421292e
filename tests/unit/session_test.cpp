// Where the session puts a write: resolveForWrite against a fake peer, confined and not.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote/session.h"
#include "peer_transport.h"
#include "sftp_fake_peer.h"

namespace {

using sftptest::FakePeer;

using sftptest::PeerTransport;

// /srv holds a/ (with the file f and the link l to /etc/passwd), the link lnk to a, and the link
// out to /etc.
void serveTree(FakePeer& peer) {
  peer.dirs["/srv"] = {};
  peer.dirs["/srv/a"] = {};
  peer.dirs["/etc"] = {};
  peer.files["/srv/a/f"] = {.Content = sftptest::bytesOf("abc"), .Attrs = sftptest::regularFileAttrs(3)};
  peer.files["/etc/passwd"] = {.Content = {}, .Attrs = sftptest::regularFileAttrs(0)};
  peer.links["/srv/a/l"] = "/etc/passwd";
  peer.links["/srv/lnk"] = "/srv/a";
  peer.links["/srv/out"] = "/etc";
}

struct Expected {
  std::string Folder, Name, Shown;
  std::optional<remote::EntryKind> Existing;  // none: nothing there
};

struct Case {
  const char* Requested;
  std::optional<Expected> Target;  // none: refused
  ErrorKind Kind = ErrorKind::Other;
  std::uint32_t Code = 0;
};

void check(remote::SftpSession& session, const Case& c) {
  SCOPED_TRACE(c.Requested);
  auto target = session.resolveForWrite(c.Requested);
  EXPECT_TRUE(session.reusable()) << "an answer was left outstanding";
  if (!c.Target) {
    ASSERT_FALSE(target) << target->path();
    EXPECT_EQ(target.error().Kind, c.Kind) << target.error().Text;
    EXPECT_EQ(target.error().Code, c.Code) << target.error().Text;
    return;
  }
  ASSERT_TRUE(target) << target.error().Text;
  EXPECT_EQ(target->Folder, c.Target->Folder);
  EXPECT_EQ(target->Name, c.Target->Name);
  EXPECT_EQ(target->Shown, c.Target->Shown);
  ASSERT_EQ(target->Existing.has_value(), c.Target->Existing.has_value());
  if (target->Existing) {
    EXPECT_EQ(remote::kindOf(*target->Existing), *c.Target->Existing);
  }
}

std::unique_ptr<remote::SftpSession> startOn(FakePeer& peer) {
  auto session = remote::SftpSession::start(std::make_unique<PeerTransport>(peer));
  EXPECT_TRUE(session) << session.error().Text;
  return std::move(*session);
}

TEST(ResolveForWrite, ConfinedNamesStayPlainAndInsideAndAreNeverFollowed) {
  using remote::EntryKind;
  const Case cases[] = {
      {"/a/new", Expected{"/srv/a", "new", "/a/new", std::nullopt}},
      {"a/f", Expected{"/srv/a", "f", "/a/f", EntryKind::File}},
      {"/a/l", Expected{"/srv/a", "l", "/a/l", EntryKind::Link}},         // the link itself, not its target
      {"/lnk/new", Expected{"/srv/a", "new", "/lnk/new", std::nullopt}},  // links in the folder are followed
      {"/x", Expected{"/srv", "x", "/x", std::nullopt}},
      {"/../../x", Expected{"/srv", "x", "/x", std::nullopt}},             // ".." never climbs above the top
      {"/out/x", std::nullopt, ErrorKind::Denied},
      {"/out", Expected{"/srv", "out", "/out", EntryKind::Link}},        // the link may be replaced, not followed
      {"/", std::nullopt, ErrorKind::Denied},
      {"", std::nullopt, ErrorKind::Denied},
      {"/a/", std::nullopt, ErrorKind::Denied},
      {"/a/.", std::nullopt, ErrorKind::Denied},
      {"/a/..", std::nullopt, ErrorKind::Denied},
      {"/a/b\\..\\..\\x", std::nullopt, ErrorKind::Denied},
      {"/missing/x", std::nullopt, ErrorKind::Status, sftp::SSH_FX_NO_SUCH_FILE},
      {"/a/f/x", std::nullopt, ErrorKind::Status, sftp::SSH_FX_NO_SUCH_FILE},  // the folder is a file
  };
  FakePeer peer;
  serveTree(peer);
  auto session = startOn(peer);
  session->confineTo("/srv");
  for (const Case& c : cases) check(*session, c);
  // A NUL anywhere would cut the path where the server reads it.
  for (const std::string& nul : {std::string("/a/x\0y", 6), std::string("/a\0b/x", 6)}) {
    EXPECT_EQ(session->resolveForWrite(nul).error().Kind, ErrorKind::Denied);
  }
}

TEST(ResolveForWrite, UnconfinedPathsAreTakenAsGiven) {
  using remote::EntryKind;
  const Case cases[] = {
      {"new", Expected{"", "new", "new", std::nullopt}},  // in the login folder
      {"/srv/a/f", Expected{"/srv/a", "f", "/srv/a/f", EntryKind::File}},
      {"/srv/a//f", Expected{"/srv/a", "f", "/srv/a//f", EntryKind::File}},
      {"/srv/a\\b", Expected{"/srv", "a\\b", "/srv/a\\b", std::nullopt}},
      {"/srv/out/x", Expected{"/srv/out", "x", "/srv/out/x", std::nullopt}},
      {"/", std::nullopt, ErrorKind::Denied},
      {"/srv/..", std::nullopt, ErrorKind::Denied},
      {"/nowhere/x", std::nullopt, ErrorKind::Status, sftp::SSH_FX_NO_SUCH_FILE},
  };
  FakePeer peer;
  serveTree(peer);
  peer.dirs["/home/tester"] = {};
  peer.links["."] = "/home/tester";
  auto session = startOn(peer);
  for (const Case& c : cases) check(*session, c);
}

TEST(ResolveForWrite, PathJoinsWithOneSlash) {
  EXPECT_EQ((remote::WriteTarget{.Folder = "/", .Name = "x", .Shown = "/x", .Existing = std::nullopt}.path()), "/x");
  EXPECT_EQ((remote::WriteTarget{.Folder = "/srv", .Name = "x", .Shown = "/x", .Existing = std::nullopt}.path()), "/srv/x");
  EXPECT_EQ((remote::WriteTarget{.Folder = "", .Name = "x", .Shown = "x", .Existing = std::nullopt}.path()), "x");
}

}  // namespace
