#include "http/url.h"

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescape(std::string_view text, bool queryMode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && queryMode) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const auto eq = piece.find('=');
    auto name = unescape(piece.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!name || !value) continue;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

std::string cleanPath(std::string_view path) {
  // Work on the rooted form; every element is either dropped, popped or appended.
  std::string out = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const auto end = std::min(path.find('/', i), path.size());
    const std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last element
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(elem);
    out.push_back('/');
  }
  const bool trailing = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailing) out.pop_back();
  return out;
}

namespace {

// Percent-escapes every byte but ASCII letters, digits and those in keep.
std::string escapeExcept(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       keep.find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string escapePath(std::string_view path) { return escapeExcept(path, "-._~!$&'()*+,;=:@/"); }

std::string escapeQueryValue(std::string_view value) { return escapeExcept(value, "-._~/"); }

}  // namespace http
