#include "base/time_text.h"

#include <cstdio>
#include <cstdlib>

namespace {

std::tm localParts(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format(const char* pattern, const std::tm& tm) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string logStamp(std::time_t t) { return format("%Y/%m/%d %H:%M:%S", localParts(t)); }

std::string localDateTime(std::int64_t secondsSinceEpoch) {
  const std::tm tm = localParts(static_cast<std::time_t>(secondsSinceEpoch));
  const int year = tm.tm_year + 1900;
  if (year < 1000 || year > 9999) return format("%Y-%m-%d %H:%M:%S", tm);
  // What strftime writes, by hand: a listing formats a time per entry, and strftime costs more.
  char buf[19];
  const auto put = [&buf](std::size_t at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) buf[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  buf[4] = '-';
  put(5, tm.tm_mon + 1, 2);
  buf[7] = '-';
  put(8, tm.tm_mday, 2);
  buf[10] = ' ';
  put(11, tm.tm_hour, 2);
  buf[13] = ':';
  put(14, tm.tm_min, 2);
  buf[16] = ':';
  put(17, tm.tm_sec, 2);
  return std::string(buf, sizeof buf);
}

std::string rfc3339Local(std::time_t t) {
  const std::tm tm = localParts(t);
  std::string out = format("%Y-%m-%dT%H:%M:%S", tm);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const int minutes = static_cast<int>(std::labs(offset) / 60 % (100 * 60));
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + zone;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // strftime's %a and %b follow the locale; the C locale gives the English names HTTP wants.
  return format("%a, %d %b %Y %H:%M:%S GMT", tm);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // Each form as strptime reads it; strptime's names follow the locale, and the C locale gives
  // the English ones. A two-digit year is 19xx from 70 on, else 20xx, which is what %y does.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string copy(text);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(copy.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}
