/*
 * Keeps response headers as a short list searched from the front, and cleans values before they
 * are sent. set() overwrites a matching field where it stands, so order is kept and no name
 * appears twice.
 */
#include "http/headers.h"

#include <algorithm>

namespace http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  // Folds ASCII letters only, whatever the locale.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

void Headers::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) {
      v.assign(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // Points into fields_: a later set() or remove() can leave it dangling.
    if (equalsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

std::string_view trimBlanks(std::string_view value) noexcept {
  const auto first = value.find_first_not_of(" \t");
  // Without this an all-blank value would make substr throw out of a noexcept function.
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

std::string sanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  // Control bytes have no place in a field value: CR and LF would split it, NUL and the others
  // make clients (curl, nginx) refuse the whole reply.
  std::replace_if(
      out.begin(), out.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F; }, ' ');
  // Trimmed after the replacement, so control bytes at the ends vanish too: "a\r\n" becomes "a"
  // plus two blanks, then "a".
  return std::string(trimBlanks(out));
}

}  // namespace http
