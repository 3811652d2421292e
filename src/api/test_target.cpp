#include "api/test_target.h"

#include <string>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Glob match with '*' only, case-blind.
bool matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool testTargetAllowed(std::string_view policy, std::string_view host, std::int64_t port) {
  policy = trim(policy);
  if (policy.empty() || policy == "any") return true;
  if (policy == "none") return false;
  const std::string portText = std::to_string(port);
  while (!policy.empty()) {
    const std::size_t comma = policy.find(',');
    const std::string_view item = trim(policy.substr(0, comma));
    policy = comma == std::string_view::npos ? std::string_view() : policy.substr(comma + 1);
    const std::size_t colon = item.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (matches(item.substr(0, colon), host) && matches(item.substr(colon + 1), portText)) return true;
  }
  return false;
}

bool testLoginAllowed(std::string_view policy) { return trim(policy) != "none"; }
