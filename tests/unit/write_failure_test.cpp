// What a client is told of a write that failed: the status for each kind of failure, with the
// server's own words.

#include <gtest/gtest.h>

#include <string>

#include "api/write_failure.h"
#include "base/json.h"
#include "recording_writer.h"
#include "sftp/messages.h"
#include "sftp/status.h"

namespace {

Error status(std::uint32_t code, std::string_view message) { return *sftp::statusError(code, message); }

TEST(WriteFailure, EachFailureGetsItsStatusAndKeepsItsText) {
  struct Case {
    const char* What;
    Error Err;
    bool Precondition;
    int Status;
  };
  const Case cases[] = {
      {"server denies", status(sftp::SSH_FX_PERMISSION_DENIED, "Permission denied"), false, 403},
      {"outside the folder", Error("Access denied: the path is outside the shared folder", ErrorKind::Denied), false,
       403},
      {"no such file", status(sftp::SSH_FX_NO_SUCH_FILE, "No such file"), false, 404},
      {"exists", status(sftp::SSH_FX_FILE_ALREADY_EXISTS, "File exists"), false, 409},
      {"exists against If-None-Match", status(sftp::SSH_FX_FILE_ALREADY_EXISTS, "File exists"), true, 412},
      {"folder not empty", status(sftp::SSH_FX_DIR_NOT_EMPTY, "Directory not empty"), true, 409},
      {"changed on the way", Error("The file changed while it was opened (x); try again", ErrorKind::Changed), false,
       409},
      {"disk full", status(sftp::SSH_FX_NO_SPACE_ON_FILESYSTEM, "No space left on device"), false, 507},
      {"quota", status(sftp::SSH_FX_QUOTA_EXCEEDED, "Quota exceeded"), false, 507},
      {"plain failure", status(sftp::SSH_FX_FAILURE, "disk full"), false, 500},
      {"connection lost", Error("connection lost", ErrorKind::ConnectionLost), false, 500},
      {"no session", Error("no SFTP session became free within 30 s", ErrorKind::Busy), false, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    httptest::RecordingWriter w;
    EXPECT_EQ(writeFailure(w, c.Err, c.Precondition), c.Status);
    EXPECT_EQ(w.status(), c.Status);
    EXPECT_EQ(writeFailureStatus(c.Err, c.Precondition), c.Status);
    EXPECT_NE(w.body().find("\"success\":false"), std::string::npos) << w.body();
    std::string text;
    json::appendString(text, c.Err.Text);
    EXPECT_NE(w.body().find(text), std::string::npos) << w.body();
    EXPECT_EQ(w.header().find("Retry-After") != nullptr, c.Status == 503);
  }
}

}  // namespace
