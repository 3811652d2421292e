#include "base/json.h"

#include <array>
#include <charconv>

#include "base/utf8.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run of plain bytes: controls, quote, backslash, the HTML-sensitive three,
// and every non-ASCII byte (checked for valid UTF-8 and for U+2028/U+2029).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

void appendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes written unchanged
  std::size_t i = 0;
  const auto flushRun = [&] { out.append(text.substr(run, i - run)); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(text, i);
      // JavaScript reads U+2028/U+2029 as line ends, so they are escaped too.
      const bool lineSep = d.CodePoint == 0x2028 || d.CodePoint == 0x2029;
      if (d.Length != 0 && !lineSep) {
        i += d.Length;
        continue;
      }
      flushRun();
      if (d.Length == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += d.CodePoint == 0x2028 ? "\\u2028" : "\\u2029";
        i += d.Length;
      }
      run = i;
      continue;
    }
    flushRun();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: appendU00(out, c);  // other controls, and < > & so that HTML cannot read tags
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendInt(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, v);
        } else {
          out += v.Text;
        }
      },
      value.Data);
}

std::string encode(const Object& obj) {
  // Room for every member as it stands plus an eighth for escapes, and for the line feed that
  // replies add, so that a large document is not copied again as it grows.
  std::size_t room = 3;
  for (const auto& [name, value] : obj) {
    room += name.size() + 4;
    if (const auto* text = std::get_if<std::string>(&value.Data)) room += text->size();
    else if (const auto* raw = std::get_if<Raw>(&value.Data)) room += raw->Text.size();
    else room += 20;
  }
  std::string out;
  out.reserve(room + room / 8);
  out += '{';
  for (const auto& [name, value] : obj) {
    if (out.size() > 1) out += ',';
    appendString(out, name);
    out += ':';
    appendValue(out, value);
  }
  out += '}';
  return out;
}

}  // namespace json
