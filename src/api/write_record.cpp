#include "api/write_record.h"

#include <string>

#include "base/log.h"
#include "base/quote.h"

namespace {

std::string orDash(const std::string& text) { return text.empty() ? std::string("-") : text; }

}  // namespace

std::string auditLine(const Principal& who, const http::Request& r, const WriteRecord& record) {
  std::string line = "audit: key=" + orDash(who.Name) + " client=" + orDash(r.Client) +
                     " op=" + std::string(record.Operation) + " path=" + quoted(record.Path);
  if (!record.To.empty()) line += " to=" + quoted(record.To);
  line += " bytes=" + std::to_string(record.Bytes) + " status=" + std::to_string(record.Status);
  if (!record.Failure.empty()) line += " " + quoted(record.Failure);
  return line;
}

LogRecord auditRecord(const Principal& who, const http::Request& r, const WriteRecord& record) {
  LogRecord out{.Level = record.Status >= 500 ? LogLevel::Error : LogLevel::Info, .Message = "write",
                .Text = auditLine(who, r, record)};
  out.Fields = {{"key", orDash(who.Name)}, {"client", orDash(r.Client)}, {"op", record.Operation},
                {"path", record.Path}};
  if (!record.To.empty()) out.Fields.push_back({"to", record.To});
  out.Fields.push_back({"bytes", static_cast<std::int64_t>(record.Bytes)});
  out.Fields.push_back({"status", record.Status});
  if (!record.Failure.empty()) out.Fields.push_back({"error", record.Failure});
  return out;
}

void recordWrite(const Services& s, const Principal& who, const http::Request& r, const WriteRecord& record) {
  logRecord(auditRecord(who, r, record));
  if (s.Figures != nullptr) {
    const bool ok = record.Status >= 200 && record.Status < 300;
    const bool upload = record.Operation == "put" || record.Operation.starts_with("tus-");
    s.Figures->write(record.Operation, ok, upload ? record.Bytes : 0);
  }
}
