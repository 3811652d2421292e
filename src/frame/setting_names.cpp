#include "frame/setting_names.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/quote.h"
#include "frame/settings_table.h"

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return upper(x) == upper(y); });
}

bool startsWithLetters(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && sameLetters(text.substr(0, prefix.size()), prefix);
}

// Edits (insert, delete, replace, swap of neighbours) from a to b, case aside.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = upper(a[i - 1]) == upper(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && upper(a[i - 1]) == upper(b[j - 2]) && upper(a[i - 2]) == upper(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::size_t commonStart(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && upper(a[n]) == upper(b[n])) ++n;
  return n;
}

// Variables that other programs read and that share a prefix with the settings: the proxy of
// curl, wget, apt and pip; systemd's socket activation.
constexpr std::array<std::string_view, 4> kForeign = {"HTTP_PROXY", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"};

}  // namespace

std::string_view closestSetting(std::string_view name) {
  std::string_view best;
  std::size_t bestDistance = 0;
  std::size_t bestStart = 0;
  for (const Setting& s : settingsTable()) {
    const std::size_t d = distance(name, s.Name);
    const std::size_t start = commonStart(name, s.Name);
    if (best.empty() || d < bestDistance || (d == bestDistance && start > bestStart)) {
      best = s.Name;
      bestDistance = d;
      bestStart = start;
    }
  }
  return best;
}

std::vector<std::string> unknownSettingWarnings(std::span<const std::string_view> names) {
  const std::vector<std::string_view> prefixes = settingPrefixes();
  std::vector<std::string> warnings;
  for (const std::string_view name : names) {
    if (findSetting(name) != nullptr) continue;
    if (std::ranges::none_of(prefixes, [&](std::string_view p) { return startsWithLetters(name, p); })) continue;
    if (std::ranges::any_of(kForeign, [&](std::string_view f) { return sameLetters(name, f); })) continue;
    // A name no shell could set comes from a .env line, whose own warning quotes it too.
    const bool plain = std::ranges::all_of(name, [](char c) {
      return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    warnings.push_back((plain ? std::string(name) : quoted(name)) + " is read by no setting; did you mean " +
                       std::string(closestSetting(name)) + "?");
  }
  return warnings;
}
