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
  return format("%Y-%m-%d %H:%M:%S", localParts(static_cast<std::time_t>(secondsSinceEpoch)));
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
