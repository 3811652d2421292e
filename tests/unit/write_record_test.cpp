#include "api/write_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* Name;
  Principal Who;
  WriteRecord Record;
  std::string Line;
};

TEST(AuditLine, NamesWhoWhatWhereAndHowItEnded) {
  http::Request r;
  r.Client = "192.0.2.7";
  const Case cases[] = {
      {"upload", {.Name = "alice"}, {.Operation = "put", .Path = "/in/a.txt", .Bytes = 12, .Status = 201},
       "audit: key=alice client=192.0.2.7 op=put path=\"/in/a.txt\" bytes=12 status=201"},
      {"two paths and a failure", {.Name = "bob"},
       {.Operation = "move", .Path = "/a", .To = "/b c", .Status = 409, .Failure = "Target exists"},
       "audit: key=bob client=192.0.2.7 op=move path=\"/a\" to=\"/b c\" bytes=0 status=409 \"Target exists\""},
      // A name with a line feed or a quote stays on its line and reads unambiguously.
      {"hostile name", {}, {.Operation = "delete", .Path = "/x\n\"y", .Status = 204},
       "audit: key=- client=192.0.2.7 op=delete path=\"/x\\n\\\"y\" bytes=0 status=204"},
  };
  for (const Case& c : cases) EXPECT_EQ(auditLine(c.Who, r, c.Record), c.Line) << c.Name;
}

TEST(AuditRecord, CarriesTheLineAndEachValueAsAField) {
  http::Request r;  // no client known
  struct RecordCase {
    const char* Name;
    Principal Who;
    WriteRecord Record;
    std::string Json;
  };
  const RecordCase cases[] = {
      {"upload", {.Name = "alice"}, {.Operation = "put", .Path = "/in/a.txt", .Bytes = 12, .Status = 201},
       R"("level":"info","msg":"write","key":"alice","client":"-","op":"put","path":"/in/a.txt","bytes":12,)"
       R"("status":201})"},
      {"a failed move", {}, {.Operation = "move", .Path = "/a\n", .To = "/b", .Status = 502, .Failure = "lost"},
       R"("level":"error","msg":"write","key":"-","client":"-","op":"move","path":"/a\n","to":"/b","bytes":0,)"
       R"("status":502,"error":"lost"})"},
  };
  for (const RecordCase& c : cases) {
    const LogRecord record = auditRecord(c.Who, r, c.Record);
    EXPECT_EQ(record.Text, auditLine(c.Who, r, c.Record)) << c.Name;
    const std::string line = jsonLine(record, {}, {});
    EXPECT_EQ(line.substr(line.find("\"level\"")), c.Json) << c.Name;
  }
}

}  // namespace
