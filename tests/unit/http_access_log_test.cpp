#include "http/access_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// The record with its duration fixed, for comparison: the time since start is the one moving part.
std::string json(LogRecord record) {
  for (LogField& f : record.Fields) {
    if (f.Name == "duration_ms") f.Value = 0;
  }
  const std::string line = jsonLine(record, {}, {});
  return line.substr(line.find(",\"level\""));
}

TEST(AccessRecord, TextLineAndFieldsMaskTheSameSecrets) {
  http::Request r;
  r.Method = "GET";
  r.RawPath = "/api/sftp/list";
  r.RawQuery = "path=%2Fa&api_key=k1&signature=s2";
  const std::vector<std::string> masked = {"api_key", "signature"};
  struct Case {
    const char* Name;
    int Status;
    const char* Failure;
    const char* Principal;
    std::string TextEnd;
    std::string Json;
  };
  const std::string query = "path=%2Fa&api_key=***&signature=***";
  const std::string queryJson = R"(path=%2Fa\u0026api_key=***\u0026signature=***)";  // the encoder escapes &
  const Case cases[] = {
      {"served", 200, "", "",
       "ms",
       R"(,"level":"info","msg":"request","client":"192.0.2.1","method":"GET","path":"/api/sftp/list",)"
       R"("query":")" + queryJson + R"(","status":200,"bytes":12,"duration_ms":0})"},
      {"failed as a named key", 502, "SSH dial error: \"x\"\n", "alice",
       "ms \"SSH dial error: \\\"x\\\"\\n\" key=alice",
       R"(,"level":"error","msg":"request","client":"192.0.2.1","method":"GET","path":"/api/sftp/list",)"
       R"("query":")" + queryJson + R"(","status":502,"bytes":12,"duration_ms":0,)"
       R"("error":"SSH dial error: \"x\"\n","key":"alice"})"},
  };
  for (const Case& c : cases) {
    const LogRecord record =
        http::accessRecord("192.0.2.1", r, c.Status, 12, std::chrono::steady_clock::now(), masked, c.Failure,
                           c.Principal);
    EXPECT_TRUE(record.Text.starts_with("192.0.2.1 GET /api/sftp/list?" + query + " " + std::to_string(c.Status) +
                                        " 12 "))
        << record.Text;
    EXPECT_TRUE(record.Text.ends_with(c.TextEnd)) << record.Text;
    EXPECT_EQ(json(record), c.Json) << c.Name;
  }
}

TEST(AccessRecord, NoQueryNoQueryField) {
  http::Request r;
  r.Method = "HEAD";
  r.RawPath = "/health";
  const LogRecord record = http::accessRecord("-", r, 404, 0, std::chrono::steady_clock::now(), {}, "gone");
  EXPECT_EQ(json(record), R"(,"level":"info","msg":"request","client":"-","method":"HEAD","path":"/health",)"
                          R"("status":404,"bytes":0,"duration_ms":0,"error":"gone"})");
}

}  // namespace
