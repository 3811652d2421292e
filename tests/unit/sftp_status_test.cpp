#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sftp/messages.h"
#include "sftp/status.h"

namespace {

TEST(SftpStatus, CodesBecomeTheirTexts) {
  struct Case {
    std::uint32_t Code;
    const char* Message;
    const char* Text;
  };
  const Case cases[] = {
      {1, "End of file", "EOF"},
      {2, "No such file", "file does not exist"},
      {3, "Permission denied", "permission denied"},
      {4, "Failure", R"(sftp: "Failure" (SSH_FX_FAILURE))"},
      {5, "", R"(sftp: "" (SSH_FX_BAD_MESSAGE))"},
      {6, "x", R"(sftp: "x" (SSH_FX_NO_CONNECTION))"},
      {7, "x", R"(sftp: "x" (SSH_FX_CONNECTION_LOST))"},
      {8, "Operation unsupported", R"(sftp: "Operation unsupported" (SSH_FX_OP_UNSUPPORTED))"},
      {9, "x", R"(sftp: "x" (unknown))"},
      {255, "x", R"(sftp: "x" (unknown))"},
      // Only the full code picks the plain texts; the name comes from the low eight bits.
      {256, "odd", R"(sftp: "odd" (SSH_FX_OK))"},
      {257, "odd", R"(sftp: "odd" (SSH_FX_EOF))"},
      {258, "gone", R"(sftp: "gone" (SSH_FX_NO_SUCH_FILE))"},
      {0xFFFFFF04, "x", R"(sftp: "x" (SSH_FX_FAILURE))"},
      // The server's message is quoted, not copied.
      {4, "line\n\"q\"", R"(sftp: "line\n\"q\"" (SSH_FX_FAILURE))"},
  };
  for (const auto& c : cases) {
    std::optional<Error> e = sftp::statusError(c.Code, c.Message);
    ASSERT_TRUE(e.has_value()) << c.Code;
    EXPECT_EQ(e->Text, c.Text) << c.Code;
    EXPECT_EQ(e->Kind, c.Code == 1 ? ErrorKind::Eof : ErrorKind::Status) << c.Code;
  }
}

TEST(SftpStatus, OkIsNoError) { EXPECT_FALSE(sftp::statusError(0, "Success").has_value()); }

TEST(SftpStatus, FixedTexts) {
  EXPECT_EQ(sftp::unexpectedPacketError(sftp::SSH_FXP_ATTRS).Text,
            "sftp: unimplemented packet type: got SSH_FXP_ATTRS");
  EXPECT_EQ(sftp::unexpectedPacketError(150).Text, "sftp: unimplemented packet type: got unknown");
  EXPECT_EQ(sftp::connectionLostError().Text, "connection lost");
  EXPECT_EQ(sftp::connectionLostError().Kind, ErrorKind::ConnectionLost);
}

}  // namespace
