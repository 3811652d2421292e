#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A fixed zone east of UTC by a non-whole hour, for the length of a test.
class FixedZone {
 public:
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "XYZ-05:30", 1);
    ::tzset();
  }
  ~FixedZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2027-01-02T17:00:00Z, plus millis.
std::chrono::system_clock::time_point at(int millis) {
  return std::chrono::system_clock::time_point(1'798'909'200s + std::chrono::milliseconds(millis));
}

struct WriterCase {
  const char* Name;
  LogRecord Record;
  LogContext Context;
  std::string Text;
  std::string Json;
};

TEST(LogWriters, WriteEachRecordInBothFormats) {
  const FixedZone zone;
  const std::string stamp = "2027/01/02 22:30:00 ";
  const std::string time = R"({"time":"2027-01-02T22:30:00.042+05:30",)";
  const WriterCase cases[] = {
      {"a plain line", {.Message = "Shutdown complete"}, {}, stamp + "Shutdown complete",
       time + R"("level":"info","msg":"Shutdown complete"})"},
      {"a warning keeps its text line and names its setting",
       {.Level = LogLevel::Warning, .Message = "SFTP_PORT is ignored", .Fields = {{"setting", "SFTP_PORT"}},
        .Text = "Warning: SFTP_PORT is ignored"},
       {},
       stamp + "Warning: SFTP_PORT is ignored",
       time + R"("level":"warning","msg":"SFTP_PORT is ignored","setting":"SFTP_PORT"})"},
      {"fields in their order, numbers and switches bare, the request's id after msg",
       {.Level = LogLevel::Error,
        .Message = "request",
        .Fields = {{"status", 500}, {"bytes", std::int64_t{1} << 40}, {"cut", true}, {"client", "::1"}},
        .Text = "::1 GET / 500"},
       {.RequestId = "proxy-7:a.b_c"},
       stamp + "::1 GET / 500",
       time + R"("level":"error","msg":"request","request_id":"proxy-7:a.b_c","status":500,)" +
           R"("bytes":1099511627776,"cut":true,"client":"::1"})"},
      // Quotes, line feeds, other controls, HTML's three and bytes that are no UTF-8 cannot break
      // the object or the line; valid UTF-8 stays as it is.
      {"hostile bytes in a path",
       {.Level = LogLevel::Warning,
        .Message = "refused \"x\"",
        .Fields = {{"path", "/a\"b\\c\nd\re\x01" "f\x7f<&>\xff\xc3(caf\xc3\xa9"}}},
       {},
       stamp + "refused \"x\"",
       time + R"("level":"warning","msg":"refused \"x\"","path":"/a\"b\\c\nd\re\u0001f)" "\x7f" +
           R"(\u003c\u0026\u003e\ufffd\ufffd(caf)" "\xc3\xa9" R"("})"},
  };
  for (const WriterCase& c : cases) {
    EXPECT_EQ(textLine(c.Record, at(42)), c.Text) << c.Name;
    EXPECT_EQ(jsonLine(c.Record, at(42), c.Context), c.Json) << c.Name;
  }
}

TEST(LogWriters, JsonTimeHasThreeDigitsOfMillisecondsAndTheOffset) {
  const FixedZone zone;
  const std::pair<int, const char*> cases[] = {
      {0, "2027-01-02T22:30:00.000+05:30"},
      {7, "2027-01-02T22:30:00.007+05:30"},
      {999, "2027-01-02T22:30:00.999+05:30"},
      {1500, "2027-01-02T22:30:01.500+05:30"},
  };
  for (const auto& [millis, want] : cases) {
    const std::string line = jsonLine({.Message = "m"}, at(millis), {});
    EXPECT_EQ(line.substr(0, line.find(",\"level\"")), std::string("{\"time\":\"") + want + "\"") << millis;
  }
}

TEST(LogScope, NestsOnItsThreadAndCarriesOverOnlyWhenInstalled) {
  EXPECT_EQ(LogContext::current().RequestId, "");
  {
    const LogScope outer({.RequestId = "outer"});
    {
      const LogScope inner({.RequestId = "inner"});
      EXPECT_EQ(LogContext::current().RequestId, "inner");
    }
    EXPECT_EQ(LogContext::current().RequestId, "outer");

    const LogContext captured = LogContext::current();
    std::string seenWith;
    std::string seenWithout = "unset";
    std::thread([&seenWith, captured] {
      const LogScope scope(captured);
      seenWith = LogContext::current().RequestId;
    }).join();
    std::thread([&seenWithout] { seenWithout = LogContext::current().RequestId; }).join();
    EXPECT_EQ(seenWith, "outer");
    EXPECT_EQ(seenWithout, "");  // a thread starts with no context of its starter's
  }
  EXPECT_EQ(LogContext::current().RequestId, "");
}

// Standard error sent to a file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
  ~CapturedStderr() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

TEST(LogRecordOut, WritesOneLineInTheFormatSetWithTheThreadsContext) {
  struct Case {
    LogFormat Format;
    std::string Begins;
    std::string Ends;
  };
  const Case cases[] = {
      {LogFormat::Text, "20", " Warning: PORT is odd\n"},
      {LogFormat::Json, "{\"time\":\"20",
       R"(","level":"warning","msg":"PORT is odd","request_id":"r1","setting":"PORT"})" "\n"},
  };
  for (const Case& c : cases) {
    setLogFormat(c.Format);
    std::string out;
    {
      CapturedStderr captured;
      const LogScope scope({.RequestId = "r1"});
      logWarning("PORT is odd", {{"setting", "PORT"}});
      out = captured.text();
    }
    setLogFormat(LogFormat::Text);
    EXPECT_TRUE(out.starts_with(c.Begins)) << out;
    EXPECT_TRUE(out.ends_with(c.Ends)) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
}

}  // namespace
