#include "api/write_precondition.h"

#include "http/headers.h"

namespace {

// Whether one of the list's entity tags equals etag; weak tags count only when weak is set.
bool listHas(std::string_view list, std::string_view etag, bool weak) {
  if (etag.empty()) return false;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view tag = http::trimBlanks(list.substr(0, comma));
    const bool isWeak = tag.starts_with("W/");
    if (isWeak) tag.remove_prefix(2);
    if (!tag.empty() && (weak || !isWeak) && tag == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

WritePrecondition judgeWrite(const http::Request& r, bool exists, std::string_view etag) {
  WritePrecondition p;
  const std::string_view ifMatch = http::trimBlanks(r.header("If-Match"));
  if (!ifMatch.empty()) {
    if (ifMatch == "*" ? !exists : !(exists && listHas(ifMatch, etag, false))) {
      p.Refusal = exists ? "If-Match: the file has changed (its ETag is " + std::string(etag.empty() ? "unknown" : etag) + ")"
                         : std::string("If-Match: there is no file to replace");
      return p;
    }
  }
  const std::string_view ifNoneMatch = http::trimBlanks(r.header("If-None-Match"));
  if (ifNoneMatch == "*") {
    if (exists) {
      p.Refusal = "If-None-Match: *: something is already there";
      return p;
    }
    p.MustNotExist = true;
  } else if (!ifNoneMatch.empty() && exists && listHas(ifNoneMatch, etag, true)) {
    p.Refusal = "If-None-Match: the file is that version";
  }
  return p;
}
