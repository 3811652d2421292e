#include "sftp/same_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using sftp::Attributes;

constexpr std::uint32_t kAll = sftp::SSH_FILEXFER_ATTR_SIZE | sftp::SSH_FILEXFER_ATTR_UIDGID |
                               sftp::SSH_FILEXFER_ATTR_PERMISSIONS | sftp::SSH_FILEXFER_ATTR_ACMODTIME;

Attributes file() {
  Attributes a;
  a.Flags = kAll;
  a.Size = 1200;
  a.Uid = 1000;
  a.Gid = 1000;
  a.Permissions = 0100644;
  a.Atime = 1700000000;
  a.Mtime = 1700000000;
  return a;
}

template <class Change>
Attributes changed(Change change) {
  Attributes a = file();
  change(a);
  return a;
}

TEST(SameFileTest, TheHandleMustAgreeWithThePathInEveryFieldBothReport) {
  struct Case {
    const char* What;
    Attributes AtPath;
    Attributes Opened;
    std::optional<std::string> Differs;
  };
  const Case cases[] = {
      {"the same file", file(), file(), std::nullopt},
      {"only the access time differs", file(), changed([](Attributes& a) { a.Atime += 5; }), std::nullopt},
      {"a folder opened for a file", file(), changed([](Attributes& a) { a.Permissions = 040644; }), "type"},
      {"another size", file(), changed([](Attributes& a) { a.Size = 960; }), "size"},
      {"another time", file(), changed([](Attributes& a) { a.Mtime -= 1; }), "modification time"},
      {"another mode", file(), changed([](Attributes& a) { a.Permissions = 0100600; }), "permissions"},
      {"another owner", file(), changed([](Attributes& a) { a.Uid = 0; }), "owner"},
      {"another group", file(), changed([](Attributes& a) { a.Gid = 0; }), "owner"},
      // A field one side does not report cannot tell them apart.
      {"the handle reports no size", file(),
       changed([](Attributes& a) { a.Flags &= ~sftp::SSH_FILEXFER_ATTR_SIZE; a.Size = 1; }), std::nullopt},
      {"the path reports no owner", changed([](Attributes& a) { a.Flags &= ~sftp::SSH_FILEXFER_ATTR_UIDGID; }),
       changed([](Attributes& a) { a.Uid = 0; }), std::nullopt},
      {"nothing reported", Attributes{}, changed([](Attributes& a) { a.Size = 1; }), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const auto differs = sftp::openedDiffers(c.AtPath, c.Opened);
    EXPECT_EQ(differs ? std::optional<std::string>(*differs) : std::nullopt, c.Differs);
    const std::optional<Error> err = sftp::checkOpened(c.Opened, c.AtPath, false);
    EXPECT_EQ(err.has_value(), c.Differs.has_value());
    if (err) {
      EXPECT_EQ(err->Kind, ErrorKind::Changed);
      EXPECT_EQ(err->Text, "The file changed while it was opened (its " + *c.Differs + " differs); try again");
    }
  }
}

TEST(SameFileTest, ACanonicalPathHoldsAFileOrAFolderAndNoLink) {
  struct Case {
    std::uint32_t Permissions;
    bool Folder;
    std::optional<std::string> Why;
  };
  const Case cases[] = {
      {0100644, false, std::nullopt},
      {040755, true, std::nullopt},
      {0120777, false, "a symbolic link is there now"},
      {0120777, true, "a symbolic link is there now"},
      {040755, false, "it is no longer a file"},
      {0100644, true, "it is no longer a folder"},
      {010644, false, "it is no longer a file"},  // a named pipe
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Permissions);
    Attributes a;
    a.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
    a.Permissions = c.Permissions;
    EXPECT_EQ(sftp::unexpectedAtPath(a, c.Folder), c.Why);
  }
  EXPECT_EQ(sftp::unexpectedAtPath(Attributes{}, false), std::nullopt);  // no type reported
}

TEST(SameFileTest, FailedAnswersAroundTheOpen) {
  const Result<Attributes> refused = std::unexpected(Error("sftp: \"Failure\" (SSH_FX_FAILURE)", ErrorKind::Status));
  const Result<Attributes> lost = std::unexpected(Error("connection lost", ErrorKind::ConnectionLost));
  EXPECT_EQ(sftp::checkOpened(refused, file(), false)->Kind, ErrorKind::Status);
  EXPECT_FALSE(sftp::checkOpened(refused, file(), true).has_value());  // OpenSSH's answer for a folder
  EXPECT_EQ(sftp::checkOpened(lost, file(), true)->Kind, ErrorKind::ConnectionLost);
  EXPECT_FALSE(sftp::checkResolvesToItself(std::string("/s/a"), "/s/a", false).has_value());
  EXPECT_EQ(sftp::checkResolvesToItself(std::string("/out"), "/s/a", false)->Kind, ErrorKind::Changed);
  const Result<std::string> unresolved = std::unexpected(refused.error());
  EXPECT_EQ(sftp::checkResolvesToItself(unresolved, "/s/a", false)->Text,
            "The file changed while it was opened (it does not resolve now); try again");
  EXPECT_EQ(sftp::checkResolvesToItself(Result<std::string>(std::unexpected(lost.error())), "/s/a", false)->Kind,
            ErrorKind::ConnectionLost);
  const std::optional<Error> after = sftp::checkAfterOpen(changed([](Attributes& a) { a.Permissions = 0120777; }), file());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Text, "The folder changed while it was opened (a symbolic link is there now); try again");
}

}  // namespace
