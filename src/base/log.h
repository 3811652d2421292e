#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

enum class LogLevel { Info, Warning, Error };

// How lines reach standard error: today's text lines, or one JSON object a line.
enum class LogFormat { Text, Json };

// A named value of a record, written as its own key in JSON (text leaves it out).
struct LogField {
  std::string Name;
  json::Value Value;
};

// One log line before it is written: how serious, a sentence for people, and the values a
// pipeline may want to filter on.
struct LogRecord {
  LogLevel Level = LogLevel::Info;
  std::string Message;
  std::vector<LogField> Fields = {};
  // The text format's line after the stamp, where it is not the message (the access and audit
  // lines, which carry their values in the line, and warnings with their "Warning: ").
  std::string Text = {};
};

// What every line logged on a thread carries while a scope is installed there: the id of the
// request the thread serves.
struct LogContext {
  std::string RequestId;

  // The context of the innermost scope on this thread; empty when there is none.
  static LogContext current();
};

// Installs a context on this thread for its lifetime; the one it hides comes back when it ends.
// A thread that works for a request installs the context its starter captured with current().
class LogScope {
 public:
  explicit LogScope(LogContext context);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  LogContext context_;
  const LogContext* hidden_;
};

// The two writers, without the line feed. Text: local "YYYY/MM/DD HH:MM:SS", a blank and the
// line (the context is left out: text lines keep the form they always had). JSON: time (RFC 3339, local, with
// milliseconds and offset), level, msg, request_id when the context has one, then the fields in
// their order.
std::string textLine(const LogRecord& record, std::chrono::system_clock::time_point time);
std::string jsonLine(const LogRecord& record, std::chrono::system_clock::time_point time,
                     const LogContext& context);

// The format of every later line; set once at start, before serving. Until then: text.
void setLogFormat(LogFormat format);

// Writes the record to standard error in the format set, with this thread's context, in a single
// write so that lines from different threads never interleave.
void logRecord(const LogRecord& record);

// An info record whose message is text.
void logLine(std::string_view text);

// A warning: text as its message, "Warning: " before it in the text format.
void logWarning(std::string_view text, std::vector<LogField> fields = {});
