#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Texts of points in time, in the process's local time zone unless the name says otherwise.

// "YYYY/MM/DD HH:MM:SS", the log line's prefix.
std::string logStamp(std::time_t t);

// "YYYY-MM-DD HH:MM:SS", as listings show modification times.
std::string localDateTime(std::int64_t secondsSinceEpoch);

// RFC 3339 at whole seconds with the local offset ("Z" at offset zero).
std::string rfc3339Local(std::time_t t);

// The HTTP "Date" form, always in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);

// Reads an HTTP date in any of the three forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". None when it is none of them.
std::optional<std::time_t> parseHttpDate(std::string_view text);
