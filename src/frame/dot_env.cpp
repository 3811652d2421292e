#include "frame/dot_env.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "base/line_reader.h"
#include "base/quote.h"

namespace {

// A file of thousands of bad lines gives the first of them.
constexpr std::size_t kMaxWarnings = 100;

// A name a shell could export: a letter or '_', then letters, digits and '_'.
bool variableName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Length of the Unicode white-space character that starts at pos, 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  const unsigned c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000 to U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Each space character is 1 to 3 bytes and starts with a lead byte, so trying the suffixes
  // finds the same character that decoding backwards would.
  for (bool found = true; found && !s.empty();) {
    found = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (spaceAt(s, s.size() - len) == len) {
        s.remove_suffix(len);
        found = true;
        break;
      }
    }
  }
  return s;
}

std::string_view trimQuotes(std::string_view s) {
  const auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  return s;
}

bool isEmptyVar(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr || *v == '\0';
}

// Applies one line; the reason when the line is set aside, else empty.
std::string applyLine(std::string_view line) {
  line = trimSpace(line);
  if (line.empty() || line.front() == '#') return {};
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "it holds no '='";
  const std::string name(trimSpace(line.substr(0, eq)));
  const std::string value(trimQuotes(trimSpace(line.substr(eq + 1))));
  // setenv would cut a name or value at a NUL and set a different variable; treat it as a failed set.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return "it holds a NUL byte";
  if (name.empty()) return "no name before '='";
  if (!isEmptyVar(name)) return {};
  ::setenv(name.c_str(), value.c_str(), 1);
  // Set as the line says, but under a name no setting has ("export NAME", say).
  if (!variableName(name)) return quoted(name) + " is no variable name, so no setting reads it";
  return {};
}

}  // namespace

std::vector<std::string> loadEnvSimple(const std::string& filename) {
  std::vector<std::string> warnings;
  // stdio rather than a stream: a read error (say, on a directory) must end reading, not throw.
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(filename.c_str(), "rb"), &std::fclose);
  if (!file) return warnings;
  LineReader reader([&](std::span<std::byte> room, bool& ended) {
    const std::size_t n = std::fread(room.data(), 1, room.size(), file.get());
    ended = n < room.size();  // end of file or a read error
    return n;
  });
  for (std::size_t number = 1;; ++number) {
    const auto line = reader.next();
    if (!line) break;
    if (const std::string why = applyLine(*line); !why.empty() && warnings.size() < kMaxWarnings) {
      warnings.push_back(filename + " line " + std::to_string(number) + " is ignored: " + why);
    }
  }
  return warnings;
}

std::string getEnv(const std::string& key, const std::string& defVal) {
  const char* v = std::getenv(key.c_str());
  return v == nullptr || *v == '\0' ? defVal : std::string(v);
}
