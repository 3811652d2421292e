// The input is any byte string, given to json::appendString after some text already in the
// output. The result is read back with a strict JSON string reader written here, and compared
// with what a reader should get: the input, with each byte that starts no valid UTF-8 sequence
// replaced by U+FFFD. The UTF-8 rules here come from the table of well-formed byte sequences,
// not from the project's decoder, so a fault there shows too.
//
// Checked: the text before is kept; the output is one JSON string and nothing more; it decodes
// to the input (valid UTF-8 comes back byte for byte); it shows no raw '<', '>', '&', U+2028 or
// U+2029; and input that needs no escape is written as it is between the quotes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"

namespace {

using fuzz::require;

// Length of the well-formed UTF-8 sequence at s[i], 0 when the byte starts none.
std::size_t wellFormed(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<char32_t> hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// Reads text as exactly one JSON string and returns its value as UTF-8; nothing when it is not
// one. Strict: raw text must be well-formed UTF-8 and a \u escape of a surrogate must be a pair.
std::optional<std::string> readJsonString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  std::string value;
  std::size_t i = 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1 == text.size() ? std::optional(value) : std::nullopt;
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      const std::size_t n = wellFormed(text, i);
      if (n == 0) return std::nullopt;
      value.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c != '\\') {
      value += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"': value += '"'; continue;
      case '\\': value += '\\'; continue;
      case '/': value += '/'; continue;
      case 'b': value += '\b'; continue;
      case 'f': value += '\f'; continue;
      case 'n': value += '\n'; continue;
      case 'r': value += '\r'; continue;
      case 't': value += '\t'; continue;
      case 'u': break;
      default: return std::nullopt;
    }
    auto cp = hex4(text, i);
    if (!cp) return std::nullopt;
    i += 4;
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (i + 2 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
      const auto low = hex4(text, i + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
      i += 6;
    }
    appendUtf8(value, *cp);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view before = "{\"k\":";
  std::string out(before);
  json::appendString(out, input);
  require(out.starts_with(before), "the text before is kept");
  const std::string_view written = std::string_view(out).substr(before.size());

  std::string expected;
  bool needsNoEscape = true;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t n = wellFormed(input, i);
    if (n == 0) {
      expected += "\xEF\xBF\xBD";
      needsNoEscape = false;
      ++i;
      continue;
    }
    const std::string_view seq = input.substr(i, n);
    const auto c = static_cast<unsigned char>(seq[0]);
    if (c < 0x20 || seq == "\"" || seq == "\\" || seq == "<" || seq == ">" || seq == "&" ||
        seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
      needsNoEscape = false;
    }
    expected += seq;
    i += n;
  }

  const auto value = readJsonString(written);
  require(value.has_value(), "the output is one well-formed JSON string");
  require(*value == expected, "the output decodes to the input, invalid bytes as U+FFFD");
  require(written.find_first_of("<>&") == std::string_view::npos, "no raw HTML-sensitive characters");
  require(written.find("\xE2\x80\xA8") == std::string_view::npos && written.find("\xE2\x80\xA9") == std::string_view::npos,
          "no raw line or paragraph separators");
  if (needsNoEscape) {
    require(written.size() == input.size() + 2 && written.substr(1, input.size()) == input, "plain text is kept as it is");
  }
  return 0;
}
