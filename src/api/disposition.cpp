#include "api/disposition.h"

#include "base/utf8.h"

namespace {

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    if (d.Length == 0) return false;
    i += d.Length;
  }
  return true;
}

// The characters that may stand for themselves in an extended parameter value.
bool isAttrChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kMarks = "!#$&+-.^_`|~";
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether the quoted form carries the name exactly and every client reads it: ASCII without
// quotes, backslashes or control bytes.
bool plainQuotable(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || c == '"' || c == '\\' || isControl(b)) return false;
  }
  return true;
}

}  // namespace

std::string contentDisposition(std::string_view filename, DispositionType type) {
  // With the exact name in filename*, the quoted form is a fallback that plain clients can read
  // (curl -OJ takes no escaped quote): quotes, backslashes and control bytes become '_'. Without
  // it (a name that is not UTF-8), escaping is the only exact form there is.
  const bool extended = !plainQuotable(filename) && isValidUtf8(filename);
  std::string out = type == DispositionType::Inline ? "inline" : "attachment";
  out += "; filename=\"";
  for (const char c : filename) {
    const bool awkward = c == '"' || c == '\\' || isControl(static_cast<unsigned char>(c));
    if (extended && awkward) {
      out += '_';
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  if (extended) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (const char c : filename) {
      const auto b = static_cast<unsigned char>(c);
      if (isAttrChar(b)) {
        out += c;
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
  }
  return out;
}
