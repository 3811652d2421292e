#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "base/time_text.h"

namespace {

// Set once by main before serving; every thread reads it for each line.
std::atomic<LogFormat> gFormat{LogFormat::Text};

thread_local const LogContext* tContext = nullptr;

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
  }
  return "info";
}

void appendMember(std::string& out, std::string_view name, const json::Value& value) {
  out += ',';
  json::appendString(out, name);
  out += ':';
  json::appendValue(out, value);
}

// "YYYY-MM-DDTHH:MM:SS.mmm" and the local offset.
std::string jsonTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;  // before 1970, to_time_t rounded towards zero
  std::string out = rfc3339Local(seconds);
  constexpr std::size_t kSecondsEnd = 19;  // after "YYYY-MM-DDTHH:MM:SS"
  if (out.size() < kSecondsEnd) return out;
  const char digits[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                         static_cast<char>('0' + millis % 10)};
  out.insert(kSecondsEnd, digits, sizeof digits);
  return out;
}

void writeLine(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;  // nowhere else to report a failing log
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LogContext LogContext::current() { return tContext != nullptr ? *tContext : LogContext{}; }

LogScope::LogScope(LogContext context) : context_(std::move(context)), hidden_(tContext) { tContext = &context_; }

LogScope::~LogScope() { tContext = hidden_; }

std::string textLine(const LogRecord& record, std::chrono::system_clock::time_point time) {
  std::string line = logStamp(std::chrono::system_clock::to_time_t(time));
  line += ' ';
  line += record.Text.empty() ? record.Message : record.Text;
  return line;
}

std::string jsonLine(const LogRecord& record, std::chrono::system_clock::time_point time,
                     const LogContext& context) {
  std::string line = "{\"time\":";
  json::appendString(line, jsonTime(time));
  appendMember(line, "level", levelName(record.Level));
  appendMember(line, "msg", record.Message);
  if (!context.RequestId.empty()) appendMember(line, "request_id", context.RequestId);
  for (const LogField& field : record.Fields) appendMember(line, field.Name, field.Value);
  line += '}';
  return line;
}

void setLogFormat(LogFormat format) { gFormat.store(format, std::memory_order_relaxed); }

void logRecord(const LogRecord& record) {
  const auto now = std::chrono::system_clock::now();
  if (gFormat.load(std::memory_order_relaxed) == LogFormat::Json) {
    writeLine(jsonLine(record, now, tContext != nullptr ? *tContext : LogContext{}));
  } else {
    writeLine(textLine(record, now));
  }
}

void logLine(std::string_view text) { logRecord({.Message = std::string(text)}); }

void logWarning(std::string_view text, std::vector<LogField> fields) {
  logRecord({.Level = LogLevel::Warning,
             .Message = std::string(text),
             .Fields = std::move(fields),
             .Text = "Warning: " + std::string(text)});
}
