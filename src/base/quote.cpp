#include "base/quote.h"

#include <cstdint>

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols; ASCII space is handled by the caller.
bool isPrintable(char32_t cp) {
  constexpr std::uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kMask) != 0;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.Length == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
    } else if (isPrintable(d.CodePoint)) {
      out.append(text.substr(i, d.Length));
      i += d.Length;
    } else {
      out += d.CodePoint < 0x10000 ? "\\u" : "\\U";
      appendHex(out, d.CodePoint, d.CodePoint < 0x10000 ? 4 : 8);
      i += d.Length;
    }
  }
  out += '"';
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ' ';
    appendQuoted(out, items[i]);
  }
  out += ']';
  return out;
}
