#include "api/tus_headers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/base64.h"

namespace tus {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<std::uint64_t> parseSize(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

Result<std::vector<std::pair<std::string, std::string>>> parseMetadata(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (trimmed(text).empty()) return pairs;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view pair = trimmed(text.substr(0, comma));
    const auto blank = pair.find_first_of(" \t");
    const std::string_view key = pair.substr(0, blank);
    const std::string_view value = blank == std::string_view::npos ? std::string_view() : trimmed(pair.substr(blank));
    if (key.empty()) return fail("Upload-Metadata holds a pair without a key");
    if (std::ranges::any_of(pairs, [&](const auto& p) { return p.first == key; })) {
      return fail("Upload-Metadata names the key " + std::string(key) + " twice");
    }
    auto decoded = fromBase64(value);
    if (!decoded) return fail("Upload-Metadata's value of " + std::string(key) + " is not base64");
    pairs.emplace_back(std::string(key), std::move(*decoded));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pairs;
}

std::string mediaType(std::string_view contentType) {
  std::string type(trimmed(contentType.substr(0, contentType.find(';'))));
  std::ranges::transform(type, type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

}  // namespace tus
