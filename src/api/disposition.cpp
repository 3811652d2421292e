#include "api/disposition.h"

#include "base/utf8.h"

namespace {

bool isAsciiOnly(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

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

}  // namespace

std::string contentDisposition(std::string_view filename) {
  std::string out = "attachment; filename=\"";
  for (const char c : filename) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  if (!isAsciiOnly(filename) && isValidUtf8(filename)) {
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
