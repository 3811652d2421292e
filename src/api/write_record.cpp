#include "api/write_record.h"

#include <string>

#include "base/log.h"
#include "base/quote.h"

std::string auditLine(const Principal& who, const http::Request& r, const WriteRecord& record) {
  std::string line = "audit: key=" + (who.Name.empty() ? std::string("-") : who.Name) + " client=" +
                     (r.Client.empty() ? std::string("-") : r.Client) + " op=" + std::string(record.Operation) +
                     " path=" + quoted(record.Path);
  if (!record.To.empty()) line += " to=" + quoted(record.To);
  line += " bytes=" + std::to_string(record.Bytes) + " status=" + std::to_string(record.Status);
  if (!record.Failure.empty()) line += " " + quoted(record.Failure);
  return line;
}

void recordWrite(const Services& s, const Principal& who, const http::Request& r, const WriteRecord& record) {
  logLine(auditLine(who, r, record));
  if (s.Figures != nullptr) {
    const bool ok = record.Status >= 200 && record.Status < 300;
    const bool upload = record.Operation == "put" || record.Operation.starts_with("tus-");
    s.Figures->write(record.Operation, ok, upload ? record.Bytes : 0);
  }
}
