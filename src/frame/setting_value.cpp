#include "frame/setting_value.h"

#include <algorithm>
#include <array>

#include "base/decimal.h"

std::expected<std::int64_t, std::string> parseWholeNumber(std::string_view text, std::int64_t min,
                                                          std::int64_t max) {
  const Decimal d = parseDecimal(text);
  if (d.State == Decimal::Status::Malformed) return std::unexpected("is not a whole number");
  if (d.State == Decimal::Status::OutOfRange || d.Value < min || d.Value > max) {
    return std::unexpected("is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
  }
  return d.Value;
}

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::expected<bool, std::string> parseSwitch(std::string_view text) {
  constexpr std::array<std::string_view, 4> kOn = {"1", "true", "yes", "on"};
  constexpr std::array<std::string_view, 4> kOff = {"0", "false", "no", "off"};
  const auto is = [&](std::string_view word) { return sameLetters(text, word); };
  if (std::ranges::any_of(kOn, is)) return true;
  if (std::ranges::any_of(kOff, is)) return false;
  return std::unexpected("is neither on (1, true, yes, on) nor off (0, false, no, off)");
}

std::expected<std::string_view, std::string> parseChoice(std::string_view text,
                                                         std::span<const std::string_view> choices) {
  if (const auto found = std::ranges::find(choices, text); found != choices.end()) return *found;
  std::string why = choices.size() == 2 ? "is neither " : "is none of ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) why += choices.size() == 2 ? " nor " : ", ";
    why += choices[i];
  }
  return std::unexpected(why);
}

bool holdsTrailingComment(std::string_view value) {
  for (std::size_t at = value.find('#'); at != std::string_view::npos; at = value.find('#', at + 1)) {
    if (at > 0 && (value[at - 1] == ' ' || value[at - 1] == '\t')) return true;
  }
  return false;
}
