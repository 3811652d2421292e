#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// The readers of a setting's value. A refusal is the end of a sentence about the value
// ("is not a whole number"), for the warning that names the setting.

// A whole number as base/decimal reads it, within [min, max].
std::expected<std::int64_t, std::string> parseWholeNumber(std::string_view text, std::int64_t min, std::int64_t max);

// On or off: 1, true, yes, on or 0, false, no, off, in any case.
std::expected<bool, std::string> parseSwitch(std::string_view text);

// One of the choices, written exactly.
std::expected<std::string_view, std::string> parseChoice(std::string_view text,
                                                         std::span<const std::string_view> choices);

// A blank (space or tab) then '#' in a value: a comment written after it, which is part of the
// value in a .env file and in systemd's EnvironmentFile alike.
bool holdsTrailingComment(std::string_view value);
